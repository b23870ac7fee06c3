// Add, Edit and Delete under the contact table, the owner's row (known by its role, not its text)
// and the filter to the ticked conversations' people.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QTreeWidget>

#include "dur_id_ave/core/contact_manager.hpp"
#include "sms_gui/main_window.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/gui/iphone_test_support.hpp"

namespace {

using namespace iphone_test;
using Window = gui_test::TestWindow;

QStringList rows(QTreeWidget* tree) {
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        out << tree->topLevelItem(i)->text(0) + " | " + tree->topLevelItem(i)->text(1);
    }
    return out;
}

void select_row(QTreeWidget* tree, const QString& phone) {
    tree->clearSelection();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        if (tree->topLevelItem(i)->text(0) == phone) tree->topLevelItem(i)->setSelected(true);
    }
}

// The window on the iPhone source, and a small backup on disk for Browse to load.
class ContactEditing : public ::testing::Test {
protected:
    void SetUp() override { gui.source_type.set("iphone"); }
    bool load() { return load_by_browse(gui, world, backup, 0); }

    obrinth_test::TempDir dir{"contact-editing"};
    const fs::path backup = write_small_backup(dir.path() / "case", small_backup("EDIT0001"));
    PromptWorld world;
    Window w{world};
    sms_gui::SMSConverterGUI& gui = w.gui();
};

TEST_F(ContactEditing, AddEditDeleteAndTheOwnerRow) {

    // Without a store every button refuses.
    gui.add_contact_btn->click();
    gui.edit_contact_btn->click();
    gui.delete_contact_btn->click();
    ASSERT_EQ(world.messages.size(), 3u);
    EXPECT_EQ(world.messages[0].title, "Add Contact");
    EXPECT_EQ(world.messages[1].title, "Edit Contact");
    EXPECT_EQ(world.messages[2].title, "Delete Contact");
    for (const auto& m : world.messages) EXPECT_EQ(m.text, "Please select an XML file first.");
    world.messages.clear();

    ASSERT_TRUE(load());
    EXPECT_EQ(rows(gui.contact_tree), (QStringList{"5559990000 | Me (Owner)", "5550000001 | Alice Book",
                                                   "5550000002 | (Unknown: +15550000002)"}));
    EXPECT_EQ(gui.contact_tree->topLevelItem(0)->data(0, Qt::UserRole).toString(), "owner");

    // Add: a cancelled name stores nothing; a number already stored gets the new name.
    world.text_answers = {QStringLiteral("555-000-0009"), std::nullopt};
    gui.add_contact_btn->click();
    ASSERT_EQ(world.prompts.size(), 2u);
    EXPECT_EQ(world.prompts[0].title, "Add Contact");
    EXPECT_EQ(world.prompts[0].prompt, "Phone number:");
    EXPECT_EQ(world.prompts[1].prompt, "Name for 555-000-0009:");
    EXPECT_FALSE(world.prompts[1].masked);
    EXPECT_EQ(gui.contact_tree->topLevelItemCount(), 3);
    world.text_answers = {QStringLiteral("1 (555) 000-0002"), QStringLiteral("Bob Builder")};
    gui.add_contact_btn->click();
    EXPECT_EQ(rows(gui.contact_tree), (QStringList{"5559990000 | Me (Owner)", "5550000001 | Alice Book",
                                                   "5550000002 | Bob Builder"}));
    // The checklist shows the new name at once.
    EXPECT_EQ(gui.conv_tree->topLevelItem(0)->text(1), "Bob Builder");

    // A contact whose own name ends in " (Owner)" is an ordinary contact.
    world.text_answers = {QStringLiteral("5550000077"), QStringLiteral("X (Owner)")};
    gui.add_contact_btn->click();
    ASSERT_EQ(gui.contact_tree->topLevelItemCount(), 4);
    select_row(gui.contact_tree, "5550000077");
    world.prompts.clear();
    world.text_answers = {QStringLiteral("X (Owner)")};  // unchanged: nothing written
    gui.edit_contact_btn->click();
    ASSERT_EQ(world.prompts.size(), 1u);
    EXPECT_EQ(world.prompts[0].title, "Edit Contact");
    EXPECT_EQ(world.prompts[0].prompt, "Name for 5550000077:");
    EXPECT_EQ(world.prompts[0].initial, "X (Owner)");
    select_row(gui.contact_tree, "5550000077");
    world.yes_no_answers = {false};
    gui.delete_contact_btn->click();
    ASSERT_EQ(world.questions.size(), 1u);
    EXPECT_EQ(world.questions[0].title, "Delete Contact");
    EXPECT_EQ(world.questions[0].text, "Delete X (Owner) (5550000077)?");
    EXPECT_EQ(gui.contact_tree->topLevelItemCount(), 4);
    select_row(gui.contact_tree, "5550000077");
    world.yes_no_answers = {true};
    gui.delete_contact_btn->click();
    EXPECT_EQ(gui.contact_tree->topLevelItemCount(), 3);
    EXPECT_FALSE(gui.contact_manager->get_name("5550000077"));

    // Nothing selected.
    gui.contact_tree->clearSelection();
    world.messages.clear();
    gui.edit_contact_btn->click();
    gui.delete_contact_btn->click();
    ASSERT_EQ(world.messages.size(), 2u);
    EXPECT_EQ(world.messages[0].text, "Please select a contact to edit.");
    EXPECT_EQ(world.messages[1].text, "Please select a contact to delete.");

    // Rename an ordinary contact.
    select_row(gui.contact_tree, "5550000001");
    world.text_answers = {QStringLiteral("Alice Renamed")};
    gui.edit_contact_btn->click();
    EXPECT_EQ(gui.contact_manager->get_name("5550000001"), "Alice Renamed");

    // The owner row: deleting is refused; an edit with an empty number changes nothing.
    select_row(gui.contact_tree, "5559990000");
    world.messages.clear();
    gui.delete_contact_btn->click();
    ASSERT_EQ(world.messages.size(), 1u);
    EXPECT_EQ(world.messages[0].kind, sms_gui::MessageKind::information);
    EXPECT_EQ(world.messages[0].text, "The owner contact cannot be deleted. Use Edit to change the owner's information.");
    world.prompts.clear();
    world.text_answers = {QString(), QStringLiteral("Olive")};
    gui.edit_contact_btn->click();
    ASSERT_EQ(world.prompts.size(), 2u);
    EXPECT_EQ(world.prompts[0].title, "Edit Device Owner");
    EXPECT_EQ(world.prompts[0].prompt, "Device owner phone number:");
    EXPECT_EQ(world.prompts[0].initial, "5559990000");
    EXPECT_EQ(world.prompts[1].prompt, "Device owner name:");
    EXPECT_EQ(world.prompts[1].initial, "Me");
    EXPECT_EQ(gui.contact_manager->get_owner_name(), "Me");

    select_row(gui.contact_tree, "5559990000");
    world.text_answers = {QStringLiteral(" +1 (555) 999-1111 "), QStringLiteral(" Olive ")};
    gui.edit_contact_btn->click();
    EXPECT_EQ(gui.owner_phone.get(), "5559991111");
    EXPECT_EQ(gui.contact_manager->get_owner_phone(), "5559991111");
    EXPECT_EQ(gui.contact_manager->get_owner_name(), "Olive");
    EXPECT_EQ(gui.contact_manager->get_name("5559991111"), "Olive");
    EXPECT_EQ(rows(gui.contact_tree).front(), "5559991111 | Olive (Owner)");

    // Written to the contacts file at once, the owner in the backup's own record.
    dur_id_ave::ContactManager reread(dir.path() / "case" / "contacts.json", dur_id_ave::BackupScope{"EDIT0001", ""});
    EXPECT_EQ(reread.get_name("5550000002"), "Bob Builder");
    EXPECT_EQ(reread.get_owner_name(), "Olive");
    EXPECT_EQ(reread.get_owner_phone(), "5559991111");
    EXPECT_EQ(dur_id_ave::ContactManager(dir.path() / "case" / "contacts.json").get_owner_name(), "Me");
}

TEST_F(ContactEditing, FilterListsThePeopleOfTheTickedConversations) {
    ASSERT_TRUE(load());
    gui.contact_manager->add_contact("5550000055", "Zed Outsider");
    gui.refresh_contacts();
    ASSERT_EQ(gui.contact_tree->topLevelItemCount(), 4);

    // The filter is offered once a conversation is ticked: Alice's chat (the last row) lists the
    // owner and Alice, not the other stored contacts.
    EXPECT_FALSE(gui.filter_contacts_btn->isEnabled());
    gui_test::click_cell(gui.conv_tree, 2);
    ASSERT_TRUE(gui.filter_contacts_btn->isEnabled());
    gui.filter_contacts_btn->click();
    EXPECT_EQ(rows(gui.contact_tree), (QStringList{"5559990000 | Me (Owner)", "5550000001 | Alice Book"}));
    // The group chat adds its participants, not its identifier.
    gui_test::click_cell(gui.conv_tree, 1);
    EXPECT_EQ(rows(gui.contact_tree), (QStringList{"5559990000 | Me (Owner)", "5550000001 | Alice Book",
                                                   "5550000002 | (Unknown: +15550000002)"}));
    gui.filter_contacts_btn->click();
    EXPECT_EQ(gui.contact_tree->topLevelItemCount(), 4);
}

}  // namespace
