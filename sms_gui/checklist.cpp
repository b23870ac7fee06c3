// The conversation checklist: its fills, ticks and summary line.
#include <QCheckBox>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTreeWidget>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/sources/window_rules.hpp"
#include "sms_gui/main_window.hpp"

namespace sms_gui {

namespace {

// The row's identity sits in column 0 under this role. _selection_key_of reads it back from there,
// so a click does not depend on the text a row shows.
constexpr int ROW_ID_ROLE = Qt::UserRole;

QString glyph(bool ticked) { return QString::fromUtf8(ticked ? dur_id_ave::TICKED_GLYPH : dur_id_ave::UNTICKED_GLYPH); }

// The item is made without a parent; the caller must hand it to conv_tree, which then owns it. The
// tick is plain text in column 0, not a real check box, so code that changes a flag must also
// rewrite this text.
QTreeWidgetItem* checklist_row(const QString& row_id, bool ticked, const std::string& name, std::int64_t messages,
                               std::int64_t attachments, const std::string& dates) {
    auto* item = new QTreeWidgetItem(QStringList{glyph(ticked), QString::fromStdString(name), QString::number(messages),
                                                 QString::number(attachments), QString::fromStdString(dates)});
    item->setData(0, ROW_ID_ROLE, row_id);
    for (int column : {0, 2, 3}) item->setTextAlignment(column, Qt::AlignHCenter);
    return item;
}

}  // namespace

// First step of a refill. The ticks are copied into previous_ticks before selected_conversations
// is cleared, because clearing it destroys the flags. With keep_ticks false previous_ticks stays
// empty, and the rows fall back to their preselected state.
void SMSConverterGUI::_start_selection(bool keep_ticks) {
    previous_ticks.clear();
    if (keep_ticks) {
        for (const auto& [key, flag] : selected_conversations) previous_ticks[key] = flag->get();
    }
    conv_tree->clear();
    selected_conversations.clear();
    selection_order.clear();
}

// An earlier tick state wins over `preselected` in both directions: a row the user had unticked
// stays unticked even when `preselected` is true. Keys must be distinct within one refill, since a
// repeated key would replace the flag yet stand twice in selection_order.
bool SMSConverterGUI::_add_selection(const std::string& key, bool preselected) {
    const auto kept = previous_ticks.find(key);
    const bool ticked = kept != previous_ticks.end() ? kept->second : preselected;
    selected_conversations[key] = std::make_unique<BoundBool>(ticked);
    selection_order.push_back(key);
    return ticked;
}

// Row ids here come from the position in the session, so they hold only until the next refill.
// That is why tree_iid_to_conv_key is emptied and rebuilt together with the rows.
void SMSConverterGUI::_refresh_android_conversation_tree() {
    _start_selection(keep_ticks_on_refill);
    tree_iid_to_conv_key.clear();
    const dur_id_ave::PhoneMap phone_map = contact_manager ? contact_manager->get_phone_map() : dur_id_ave::PhoneMap{};
    const bool preselected = dur_id_ave::android_preselected(android_session.conversations.size());
    for (std::size_t i = 0; i < android_session.conversations.size(); ++i) {
        const auto& entry = android_session.conversations[i];
        const std::string row_id = dur_id_ave::android_row_id(i);
        const bool ticked = _add_selection(entry.conv_key, preselected);
        tree_iid_to_conv_key[row_id] = entry.conv_key;
        conv_tree->addTopLevelItem(checklist_row(
            QString::fromStdString(row_id), ticked, dur_id_ave::get_conversation_display_name(entry.conv_key, &phone_map),
            entry.message_count, entry.attachment_count,
            dur_id_ave::checklist_date_text(entry.date_range.first, entry.date_range.second)));
    }
    previous_ticks.clear();
    _update_conv_summary();
}

// The chat id in decimal serves both as row id and as selection key, so this source needs no row
// map. The summary is updated after the loop because it reads the flags of the finished selection.
void SMSConverterGUI::_refresh_conversation_tree() {
    _start_selection(keep_ticks_on_refill);
    const dur_id_ave::PhoneMap phone_map = contact_manager ? contact_manager->get_phone_map() : dur_id_ave::PhoneMap{};
    const bool is_package = iphone_session.selected_backup && iphone_session.selected_backup->is_package;
    // The bound is exclusive: a package holding exactly SMALL_PACKAGE_THRESHOLD conversations is
    // not ticked by itself, one with a conversation fewer is.
    const bool auto_select = is_package && iphone_session.conversations.size() < dur_id_ave::SMALL_PACKAGE_THRESHOLD;
    if (auto_select) filter_contacts_to_selected.set(true);
    for (const auto& record : iphone_session.conversations) {
        const std::string key = std::to_string(record.chat_id);
        const bool ticked = _add_selection(key, auto_select);
        conv_tree->addTopLevelItem(checklist_row(
            QString::fromStdString(key), ticked, dur_id_ave::iphone_chat_display_name(record, phone_map),
            record.message_count, record.attachment_count,
            dur_id_ave::checklist_date_text(record.date_range.first, record.date_range.second)));
    }
    previous_ticks.clear();
    _update_conv_summary();
    // The argument must stay false. With true, refresh_contacts would refill this checklist, which
    // would come back here and never end. The call also covers the case where _update_conv_summary
    // returned early for lack of the filter button.
    if (auto_select) refresh_contacts(false);
}

// A session without conversations leaves the rows as they are instead of clearing them, and an
// unknown source type does nothing.
void SMSConverterGUI::_refill_current_checklist() {
    if (source_type.get() == QStringLiteral("android")) {
        if (!android_session.conversations.empty()) _refresh_android_conversation_tree();
    } else if (source_type.get() == QStringLiteral("iphone")) {
        if (!iphone_session.conversations.empty()) _refresh_conversation_tree();
    }
}

// Android rows are looked up in the map of the last refill. Other rows must hold a number, which
// is read and written again, so "42" gives "42" and text that is no number gives no key. The item
// must not be null.
std::optional<std::string> SMSConverterGUI::_selection_key_of(const QTreeWidgetItem* item) const {
    const std::string row_id = item->data(0, ROW_ID_ROLE).toString().toStdString();
    if (source_type.get() == QStringLiteral("android")) {
        const auto it = tree_iid_to_conv_key.find(row_id);
        if (it == tree_iid_to_conv_key.end()) return std::nullopt;
        return it->second;
    }
    bool ok = false;
    const qlonglong id = QString::fromStdString(row_id).toLongLong(&ok);
    if (!ok) return std::nullopt;
    return std::to_string(id);
}

// Only the column standing leftmost on screen toggles. The visual index is compared because header
// sections can be moved, which leaves their logical index unchanged. A position beyond the last
// section gives a negative logical index.
void SMSConverterGUI::_on_conv_tree_click(const QPoint& position) {
    QTreeWidgetItem* item = conv_tree->itemAt(position);
    if (!item) return;
    const int logical = conv_tree->header()->logicalIndexAt(position.x());
    if (logical < 0 || conv_tree->header()->visualIndex(logical) != 0) return;
    _toggle_conversation(item);
}

// The flag is changed first, then the glyph, then the summary, since both later steps read the
// flag. A row whose key has no flag is ignored.
void SMSConverterGUI::_toggle_conversation(QTreeWidgetItem* item) {
    if (!item) return;
    const auto key = _selection_key_of(item);
    if (!key) return;
    const auto flag = selected_conversations.find(*key);
    if (flag == selected_conversations.end()) return;
    flag->second->set(!flag->second->get());
    item->setText(0, glyph(flag->second->get()));
    _update_conv_summary();
}

// The summary runs once after all flags are set, not per row, because it may rebuild the whole
// contact table.
void SMSConverterGUI::_set_all_conversations(bool ticked) {
    for (auto& [key, flag] : selected_conversations) flag->set(ticked);
    for (int i = 0; i < conv_tree->topLevelItemCount(); ++i) conv_tree->topLevelItem(i)->setText(0, glyph(ticked));
    _update_conv_summary();
}

void SMSConverterGUI::_select_all_conversations() { _set_all_conversations(true); }
void SMSConverterGUI::_select_no_conversations() { _set_all_conversations(false); }

// Walks selection_order so that the keys come back in the order the rows were added, whatever
// order selected_conversations keeps.
std::vector<std::string> SMSConverterGUI::ticked_keys() const {
    std::vector<std::string> keys;
    for (const std::string& key : selection_order) {
        const auto it = selected_conversations.find(key);
        if (it != selected_conversations.end() && it->second->get()) keys.push_back(key);
    }
    return keys;
}

// Adds up the session's own counts, matched by the same key form the refill used. Two ticked
// conversations with 120 and 30 messages give a count of 2 and 150 messages. It also keeps the
// filter button and the filtered contact table in step with the ticks.
void SMSConverterGUI::_update_conv_summary() {
    const std::vector<std::string> ticked = ticked_keys();
    const std::set<std::string> ticked_set(ticked.begin(), ticked.end());
    std::int64_t messages = 0, attachments = 0;
    if (source_type.get() == QStringLiteral("android")) {
        for (const auto& entry : android_session.conversations) {
            if (ticked_set.count(entry.conv_key)) {
                messages += entry.message_count;
                attachments += entry.attachment_count;
            }
        }
    } else {
        for (const auto& record : iphone_session.conversations) {
            if (ticked_set.count(std::to_string(record.chat_id))) {
                messages += record.message_count;
                attachments += record.attachment_count;
            }
        }
    }
    conv_summary_var.set(QString::fromStdString(dur_id_ave::conv_summary_text(ticked.size(), messages, attachments)));
    if (!filter_contacts_btn) return;
    filter_contacts_btn->setEnabled(!ticked.empty());
    if (!filter_contacts_to_selected.get()) return;
    // Nothing ticked ends the filter; the table is rebuilt either way (else it would keep the rows
    // of its last filtered rebuild).
    if (ticked.empty()) filter_contacts_to_selected.set(false);
    // False again prevents a loop: a refill of the checklist ends in this method.
    refresh_contacts(false);
}

}  // namespace sms_gui
