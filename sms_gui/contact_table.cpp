// The contact table: a picture of the active contact store, redrawn whole at every call.
#include <QTreeWidget>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/sources/window_rules.hpp"
#include "sms_gui/main_window.hpp"

namespace sms_gui {

// Clearing deletes the items, so the selection and any pointer to a row are lost with each call.
// Without a store the table stays empty.
void SMSConverterGUI::refresh_contacts(bool refresh_conversations) {
    contact_tree->clear();
    // No value means no filter, while an empty set means the filter is on and matched no phones.
    // The two must not be merged.
    std::optional<std::set<std::string>> filter;
    if (filter_contacts_to_selected.get()) filter = _get_phones_in_selected_conversations();
    if (contact_manager) {
        for (const auto& row : dur_id_ave::contact_table_rows(*contact_manager, filter)) {
            auto* item = new QTreeWidgetItem(
                QStringList{QString::fromStdString(row.phone), QString::fromStdString(row.name)});
            if (row.owner) item->setData(0, Qt::UserRole, QStringLiteral("owner"));
            contact_tree->addTopLevelItem(item);
        }
    }
    if (refresh_conversations) {
        // Names changed: the rows are redrawn, the user's ticks stay.
        const bool keep = keep_ticks_on_refill;
        // The former value is put back afterwards instead of a fixed false, so a caller that had
        // already asked to keep ticks still gets that.
        keep_ticks_on_refill = true;
        _refill_current_checklist();
        keep_ticks_on_refill = keep;
    }
}

// Any source type other than "iphone" takes the Android path. With nothing ticked the result is
// empty, without the owner's number being consulted.
std::set<std::string> SMSConverterGUI::_get_phones_in_selected_conversations() {
    std::vector<std::string> ticked;
    for (const auto& [key, flag] : selected_conversations) {
        if (flag->get()) ticked.push_back(key);
    }
    if (ticked.empty()) return {};
    const std::string owner = contact_manager ? contact_manager->get_owner_phone() : std::string();
    if (source_type.get() != QStringLiteral("iphone")) return dur_id_ave::android_selected_phones(ticked, owner);
    return dur_id_ave::iphone_selected_phones(iphone_session.conversations,
                                              std::set<std::string>(ticked.begin(), ticked.end()), owner);
}

}  // namespace sms_gui
