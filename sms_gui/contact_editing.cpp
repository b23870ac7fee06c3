// The Add, Edit and Delete buttons under the contact table. The owner's row is known by the role
// stored on it, never by its text: a contact whose own name ends in " (Owner)" stays an ordinary
// contact.
#include <QTreeWidget>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/sources/store_loads.hpp"
#include "dur_id_ave/sources/iphone_window_rules.hpp"
#include "sms_gui/main_window.hpp"

namespace sms_gui {

namespace {

// Used only to strip the shown name before it is offered for editing; it does not decide who the
// owner is.
const QString OWNER_SUFFIX = QStringLiteral(" (Owner)");

// Holds copies of the texts rather than the item, because refresh_contacts clears the table and so
// deletes its items.
struct SelectedRow {
    QString phone;
    QString name;
    bool owner = false;
};

// The topmost selected row of the table, if any.
std::optional<SelectedRow> selected_row(QTreeWidget* tree) {
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tree->topLevelItem(i);
        if (!item->isSelected()) continue;
        return SelectedRow{item->text(0), item->text(1), item->data(0, Qt::UserRole).toString() == QStringLiteral("owner")};
    }
    return std::nullopt;
}

// The buttons work on the store a loaded source opens: without one they warn and do nothing.
bool warned_without_store(SMSConverterGUI& gui, const QString& title) {
    // Loading is tested before the store, so a store that is already set does not let an edit
    // through while contacts are still being read.
    if (gui.shown_session().contacts_loading) {
        gui.world().show_message(gui.root, MessageKind::warning, title,
                                 QString::fromUtf8(dur_id_ave::CONTACTS_LOADING_TEXT));
        return true;
    }
    if (gui.contact_manager) return false;
    gui.world().show_message(gui.root, MessageKind::warning, title, QStringLiteral("Please select an XML file first."));
    return true;
}

// The selected row; without one, the warning `text` and none.
std::optional<SelectedRow> selected_row_or_warn(SMSConverterGUI& gui, const QString& title, const QString& text) {
    auto row = selected_row(gui.contact_tree);
    if (!row) gui.world().show_message(gui.root, MessageKind::warning, title, text);
    return row;
}

}  // namespace

// Both answers are collected before the store is touched, so cancelling or leaving either prompt
// empty changes nothing.
void SMSConverterGUI::add_contact() {
    const QString title = QStringLiteral("Add Contact");
    if (warned_without_store(*this, title)) return;
    const auto phone = world_->ask_text(root, title, QStringLiteral("Phone number:"), QString(), false);
    if (!phone || phone->isEmpty()) return;
    const auto name = world_->ask_text(root, title, QStringLiteral("Name for ") + *phone + QStringLiteral(":"), QString(), false);
    if (!name || name->isEmpty()) return;
    contact_manager->add_contact(phone->toStdString(), name->toStdString());
    refresh_contacts();
}

// The owner's row lets number and name be changed together. For other rows the number is fixed and
// only the name can be edited.
void SMSConverterGUI::edit_contact() {
    if (warned_without_store(*this, QStringLiteral("Edit Contact"))) return;
    const auto row =
        selected_row_or_warn(*this, QStringLiteral("Edit Contact"), QStringLiteral("Please select a contact to edit."));
    if (!row) return;
    if (row->owner) {
        const QString title = QStringLiteral("Edit Device Owner");
        QString owner_name = row->name;
        // One suffix is removed at most: "Sam (Owner)" is offered as "Sam". Otherwise the suffix
        // would be saved as part of the name.
        if (owner_name.endsWith(OWNER_SUFFIX)) owner_name.chop(OWNER_SUFFIX.size());
        const auto phone = world_->ask_text(root, title, QStringLiteral("Device owner phone number:"), row->phone, false);
        if (!phone) return;
        const auto name = world_->ask_text(root, title, QStringLiteral("Device owner name:"), owner_name, false);
        if (!name) return;
        // Unlike in add_contact, an empty answer is not turned away at the prompts; owner_edit
        // decides, and when it gives no result nothing is written.
        const auto edit = dur_id_ave::owner_edit(phone->toStdString(), name->toStdString());
        if (!edit) return;
        // The copy keeps this store alive, and makes all writes below go to the same one, even if
        // a listener of owner_phone replaces contact_manager.
        const std::shared_ptr<dur_id_ave::ContactManager> store = contact_manager;
        // BoundValue notifies on unchanged values too, so this test keeps the listeners of
        // owner_phone quiet when just the name was edited. The store gets the number first, so
        // that those listeners already find it there.
        if (QString::fromStdString(edit->phone) != row->phone) {
            store->set_owner_phone(edit->phone);
            owner_phone.set(QString::fromStdString(edit->phone));
        }
        store->set_owner_name(edit->name);
        // The name is kept in two places, as the owner's name and as the name of the contact with
        // the edited number, and both must be written to agree.
        store->set_name(edit->phone, edit->name);
        refresh_contacts();
        return;
    }
    const auto name = world_->ask_text(root, QStringLiteral("Edit Contact"),
                                       QStringLiteral("Name for ") + row->phone + QStringLiteral(":"), row->name, false);
    // An unchanged name ends here as well, which spares the store a write and the table a rebuild.
    if (!name || name->isEmpty() || *name == row->name) return;
    contact_manager->add_contact(row->phone.toStdString(), name->toStdString());
    refresh_contacts();
}

// The owner is turned away before the confirmation, so the question is asked only for a row that
// can really be removed.
void SMSConverterGUI::delete_contact() {
    const QString title = QStringLiteral("Delete Contact");
    if (warned_without_store(*this, title)) return;
    const auto row = selected_row_or_warn(*this, title, QStringLiteral("Please select a contact to delete."));
    if (!row) return;
    if (row->owner) {
        world_->show_message(root, MessageKind::information, title,
                             QStringLiteral("The owner contact cannot be deleted. Use Edit to change the owner's information."));
        return;
    }
    if (!world_->ask_yes_no(root, title,
                            QStringLiteral("Delete ") + row->name + QStringLiteral(" (") + row->phone + QStringLiteral(")?"))) {
        return;
    }
    contact_manager->remove_contact(row->phone.toStdString());
    refresh_contacts();
}

}  // namespace sms_gui
