// One address, one key and one name wherever the program meets it: the contact store, the window's
// lists and questions, the iPhone export and the Android reader the converter runs on.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/cli.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/export/export_checks.hpp"
#include "dur_id_ave/export/export_plan.hpp"
#include "dur_id_ave/export/iphone_export.hpp"
#include "dur_id_ave/sources/iphone_window_rules.hpp"
#include "dur_id_ave/sources/window_rules.hpp"
#include "tests/export/export_runs.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/renderer/pdf_inspect.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace obrinth_test;
namespace fx = obrinth_test::iphone;

std::string pdf_text(const fs::path& pdf) { return run_command({"pdftotext", pdf.string(), "-"}).out; }

// A name and its key found the same way by the store, the window, the export and the reader.
TEST(AddressIdentity, EveryPathGivesOneKeyAndOneName) {
    TempDir dir;
    ContactManager store(dir / "contacts.json");
    store.add_contact("+1 (555) 123-0002", "Bob Builder");
    store.add_contact("Alice@Example.com", "Alice Mail");
    store.add_contact("72345", "Pizza Place");
    const PhoneMap map = store.get_phone_map();
    const PhoneNameIndex index(map);

    struct Case {
        std::string address;
        std::string key;
        std::string name;  // the address itself when nobody is named
    };
    const std::vector<Case> cases = {
        {"+1 (555) 123-0002", "5551230002", "Bob Builder"},
        {"555.123.0002", "5551230002", "Bob Builder"},
        {"15551230002", "5551230002", "Bob Builder"},
        {"alice@example.com", "alice@example.com", "Alice Mail"},
        {"ALICE@EXAMPLE.COM", "alice@example.com", "Alice Mail"},
        {"Alice@Example.com", "alice@example.com", "Alice Mail"},
        {"carol@example.com", "carol@example.com", "carol@example.com"},
        {"72345", "72345", "Pizza Place"},
        {"", "", ""},
    };

    // The Android reader names each sender of a backup with the same map.
    std::vector<AndroidSms> sms;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        AndroidSms m;
        m.address = cases[i].address;
        m.date = android_millis(2024, 1, 1, 10, static_cast<int>(i));
        m.type = "1";
        m.body = "line " + std::to_string(i);
        sms.push_back(m);
    }
    write_file(dir / "backup.xml", android_backup_xml(sms, {}));
    ParseXmlFileOptions options;
    options.xml_file = dir / "backup.xml";
    options.phone_map = &map;
    const ConversationMonthMap parsed = parse_xml_file(options);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("address \"" + c.address + "\"");
        EXPECT_EQ(contact_key(c.address), c.key);
        const std::optional<std::string> stored = store.get_name(c.address);
        EXPECT_EQ(stored.value_or(c.address), c.name);

        // The window: checklist name, selected participants, contact filter.
        ConversationRecord record;
        record.chat_id = 1;
        record.chat_identifier = c.address;
        record.participants = {c.address};
        EXPECT_EQ(iphone_chat_display_name(record, map), c.name);
        const std::set<std::string> selected = iphone_selected_phones({record}, {"1"}, "");
        EXPECT_EQ(selected, c.key.empty() ? std::set<std::string>{} : std::set<std::string>{c.key});
        const auto rows = contact_table_rows(store, selected);
        EXPECT_EQ(rows.size(), stored ? 1u : 0u);

        // The export: conversation key, name, subtitle and sender names.
        EXPECT_EQ(iphone_conversation_key(c.address, {c.address}), c.key);
        EXPECT_EQ(iphone_conversation_name("", c.address, {c.address}, map), c.name);
        EXPECT_EQ(get_contact_name(c.address, std::nullopt, &map), c.name);
        EXPECT_EQ(get_contact_name(c.address, std::nullopt, index), c.name);
        if (!c.key.empty()) {
            EXPECT_EQ(get_conversation_display_name(c.key, &map), c.name);
            const std::string subtitle = get_conversation_subtitle(c.key, &map, {.owner_display = "Me"});
            EXPECT_NE(subtitle.find(c.name), std::string::npos) << subtitle;
        }

        // The reader the converter runs on.
        const std::string body = "line " + std::to_string(i);
        std::optional<std::string> sender;
        for (const auto& [key, months] : parsed)
            for (const auto& [month, records] : months)
                for (const auto& r : records)
                    if (r.text == body) sender = r.sender_name;
        EXPECT_EQ(sender, c.name);
    }
}

fx::Message said(const std::string& guid, const std::string& handle, int minute, const std::string& text) {
    fx::Message m;
    m.guid = guid;
    m.text = text;
    m.handle = handle;
    m.date = fx::apple_ns(2024, 3, 1, 9, minute);
    return m;
}

// A group chat of the phone's own making with two e-mail participants, one of them named.
TEST(AddressIdentity, IphoneGroupWithEmailParticipants) {
    TempDir dir;
    fx::Backup backup;
    backup.date = 1717243200;
    fx::MessagesDb db;
    fx::Chat group;
    group.chat_identifier = "chat4242";
    group.participants = {"Alice@Example.com", "+15551230002", "bob@example.com"};
    group.messages = {said("M1", "Alice@Example.com", 1, "From Alice"), said("M2", "+15551230002", 2, "From Builder"),
                      said("M3", "bob@example.com", 3, "From Bob")};
    db.chats.push_back(group);
    backup.messages = db;
    const fs::path folder = fx::write_backup(dir / "backups", backup);

    // The window's load: placeholder names for every sender handle, then the user names two.
    ContactManager store(dir / "contacts.json");
    {
        iPhoneBackup opened(folder, std::nullopt);
        opened.load();
        iPhoneMessageParser parser(opened);
        ParserScope scope(parser);
        add_placeholder_names(store, scope->get_all_phone_numbers());
    }
    store.add_contact("alice@example.com", "Alice Mail");
    store.add_contact("5551230002", "Bob Builder");
    const std::vector<ConversationRecord> records = loaded_conversations(folder, std::nullopt);
    ASSERT_EQ(records.size(), 1u);
    const PhoneMap map = store.get_phone_map();
    EXPECT_EQ(iphone_chat_display_name(records[0], map), "Alice Mail, Bob Builder, (Unknown: bob@example.com)");

    // Ticked: the contact filter shows every participant's row, and the question names Bob's
    // handle, which still has only its placeholder.
    const std::set<std::string> selected =
        iphone_selected_phones(records, {std::to_string(records[0].chat_id)}, "5559990000");
    EXPECT_EQ(selected, (std::set<std::string>{"5559990000", "5551230002", "alice@example.com", "bob@example.com"}));
    std::set<std::string> shown;
    for (const auto& row : contact_table_rows(store, selected)) shown.insert(row.phone);
    EXPECT_EQ(shown, (std::set<std::string>{"5551230002", "alice@example.com", "bob@example.com"}));
    const std::optional<std::string> question = unknown_contacts_question(store.get_all(), selected);
    ASSERT_TRUE(question);
    EXPECT_NE(question->find("bob@example.com"), std::string::npos) << *question;

    // The exhibit names every participant under its title and over its messages.
    iPhoneExportRequest request;
    request.backup_path = folder;
    request.output_dir = (dir / "out").string();
    request.owner_name = "Olive";
    request.owner_phone = "5559990000";
    request.phone_map = map;
    request.conversations = records;
    request.selected_chats = {records[0].chat_id};
    request.use_emoji_images = false;
    request.zip_output = false;
    const ExportResult result = run_iphone_export(request);
    ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
    ASSERT_EQ(result.pdfs.size(), 1u);
    std::string text = pdf_text(result.pdfs[0]);
    for (char& ch : text)
        if (ch == '\n') ch = ' ';
    EXPECT_NE(text.find("Olive (555-999-0000), Bob Builder (555-123-0002), Alice Mail (alice@example.com), and "
                        "(Unknown: bob@example.com)"),
              std::string::npos)
        << text;
}

AndroidMms group_mms(const std::string& from, int minute, const std::string& text) {
    AndroidMms m;
    m.date = android_millis(2024, 2, 3, 10, minute);
    m.msg_box = from.empty() ? "2" : "1";
    m.address = "5551110001~5551110002~5559990000";
    // The backup's own field for a group: every member's name, whoever wrote.
    m.contact_name = "Ann Archer, Ben Baker";
    m.addrs = std::vector<AndroidAddr>{{from.empty() ? "5559990000" : from, "137"},
                                       {"5551110001", "151"},
                                       {"5551110002", "151"},
                                       {"5559990000", "151"}};
    m.parts = std::vector<AndroidPart>{{"text/plain", text, std::nullopt, std::nullopt, std::nullopt, false}};
    if (!from.empty()) {
        auto& addrs = *m.addrs;
        std::erase_if(addrs, [&](const AndroidAddr& a) { return a.type == "151" && a.address == from; });
    }
    return m;
}

// A group MMS of three without any phone map (the converter's case): each received message is
// headed by its own sender, named as the backup names that number elsewhere or by its number, and
// the chat gets its avatars.
TEST(AddressIdentity, AndroidGroupMmsNamesEachSender) {
    TempDir dir;
    AndroidSms one_to_one;
    one_to_one.address = "+1 555-111-0001";
    one_to_one.contact_name = "Ann Archer";
    one_to_one.date = android_millis(2024, 1, 5);
    one_to_one.type = "1";
    one_to_one.body = "Just us";
    write_file(dir / "backup.xml",
               android_backup_xml({one_to_one}, {group_mms("5551110001", 1, "Ann writes"),
                                                 group_mms("5551110002", 2, "Ben writes"),
                                                 group_mms("", 3, "Owner writes")}));

    ParseXmlFileOptions options;
    options.xml_file = dir / "backup.xml";
    const ConversationMonthMap parsed = parse_xml_file(options);
    const auto* months = parsed.find("5551110001|5551110002|5559990000");
    ASSERT_NE(months, nullptr);
    std::vector<std::string> senders;
    for (const auto& [month, records] : *months)
        for (const auto& r : records) senders.push_back(r.text + ": " + r.sender_name);
    EXPECT_EQ(senders, (std::vector<std::string>{"Ann writes: Ann Archer", "Ben writes: 555-111-0002",
                                                 "Owner writes: Me"}));

    // The quick scan does not take the group's list of names for one of its numbers.
    const XmlScanSummary summary = scan_xml_metadata(dir / "backup.xml");
    EXPECT_EQ(summary.phone_names.size(), 1u);
    EXPECT_EQ(summary.phone_names.find("5551110001") ? *summary.phone_names.find("5551110001") : "", "Ann Archer");

    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"obrinth-convert", (dir / "backup.xml").string(), "--output-dir", (dir / "out").string()},
                       out, err),
              0)
        << err.str();
    fs::path group_pdf;
    for (const auto& entry : fs::directory_iterator(dir / "out"))
        if (entry.path().filename().string().find("and") != std::string::npos) group_pdf = entry.path();
    ASSERT_FALSE(group_pdf.empty()) << out.str();
    const auto pages = renderer_test::pdf_words(group_pdf);
    ASSERT_FALSE(pages.empty());
    // The last time the number shows is the header of Ben's message (the subtitle comes first).
    const renderer_test::Word* ben = nullptr;
    for (const auto& word : pages[0])
        if (word.text == "555-111-0002") ben = &word;
    ASSERT_NE(ben, nullptr) << renderer_test::page_text(pages[0]);
    // An avatar circle sits left of each received sender's name.
    const renderer_test::Raster page = renderer_test::render_page(group_pdf, 1);
    EXPECT_NE(page.at(ben->x_min - 20, (ben->y_min + ben->y_max) / 2), "#FFFFFF");
    EXPECT_EQ(renderer_test::find_word(pages[0], "Baker"), nullptr) << renderer_test::page_text(pages[0]);
}

}  // namespace
