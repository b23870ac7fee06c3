// One address, one key and one name wherever the program meets it: the contact store, the window's
// lists and questions, the iPhone export and the Android reader the converter runs on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/cli.hpp"
#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/export/android_export.hpp"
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

// A text with its line breaks as blanks, so that a phrase that wraps is still found.
std::string one_line(std::string text) {
    for (char& ch : text)
        if (ch == '\n') ch = ' ';
    return text;
}

AndroidSms android_sms(std::optional<std::string> address, int minute, const std::string& body, bool sent = false,
                       std::optional<std::string> contact_name = std::nullopt) {
    AndroidSms m;
    m.address = std::move(address);
    m.date = android_millis(2024, 6, 10, 9, minute);
    m.type = sent ? "2" : "1";
    m.body = body;
    m.contact_name = std::move(contact_name);
    return m;
}

// Correspondents without a usable number: each its own conversation, named by its address in the
// reader, the window and the converter alike; an address's letter case does not split it, and the
// owner's reply goes to the one it was sent to. Phone numbers keep their keys.
TEST(AddressIdentity, AndroidAddressesWithoutANumberAreConversationsOfTheirOwn) {
    TempDir dir;
    const std::string owner = "555-010-0099";
    write_file(dir / "backup.xml",
               android_backup_xml({android_sms("anna@example.com", 1, "Hi from Anna"),
                                   android_sms("Anna@Example.com", 2, "Anna again"),
                                   android_sms("anna@example.com", 3, "Reply to Anna", true),
                                   android_sms("bank-alerts@example.org", 4, "Your balance"),
                                   android_sms("AMAZON", 5, "Your parcel"),
                                   android_sms("72273", 6, "Your code"),
                                   android_sms(std::nullopt, 7, "From nowhere"),
                                   android_sms("+1 (555) 020-0001", 8, "Phone one"),
                                   android_sms("555.020.0001", 9, "Phone two", true),
                                   android_sms("15550200001", 10, "Phone three"),
                                   // What a phone writes for a withheld sender: nobody to name.
                                   android_sms("Unknown", 11, "Withheld")},
                                  {}));

    struct Case {
        std::string key;
        std::vector<std::string> bodies;
        std::string window_pdf;      // file name of the window's export
        std::string window_subtitle;  // with the store the scan completed
        std::string converter_pdf;
        std::string converter_subtitle;  // its received messages' own addresses and "Me"
    };
    const std::vector<Case> cases = {
        {"anna@example.com", {"Hi from Anna", "Anna again", "Reply to Anna"}, "annaexamplecom_2024_06.pdf",
         "Me (555-010-0099) and (Unknown: anna@example.com)", "annaexamplecom_2024_06_June.pdf",
         "Anna@Example.com and Me and anna@example.com"},
        {"bank-alerts@example.org", {"Your balance"}, "bank-alertsexampleorg_2024_06.pdf",
         "Me (555-010-0099) and (Unknown: bank-alerts@example.org)", "bank-alertsexampleorg_2024_06_June.pdf",
         "bank-alerts@example.org"},
        {"amazon", {"Your parcel"}, "amazon_2024_06.pdf", "Me (555-010-0099) and (Unknown: amazon)",
         "amazon_2024_06_June.pdf", "AMAZON"},
        {"72273", {"Your code"}, "72273_2024_06.pdf", "Me (555-010-0099) and (Unknown: 72273)",
         "72273_2024_06_June.pdf", "72273"},
        {"unknown", {"From nowhere", "Withheld"}, "Unknown_2024_06.pdf", "Me (555-010-0099) and unknown", "Unknown_2024_06_June.pdf",
         ""},
        {"5550200001", {"Phone one", "Phone two", "Phone three"}, "5550200001_2024_06.pdf",
         "Me (555-010-0099) and (Unknown: 5550200001)", "5550200001_2024_06_June.pdf",
         "+1 (555) 020-0001 and 15550200001 and Me"},
    };

    // The reader: the quick scan and the full parse give every message the same key.
    const XmlScanSummary summary = scan_xml_metadata(dir / "backup.xml");
    ParseXmlFileOptions options;
    options.xml_file = dir / "backup.xml";
    const ConversationMonthMap unnamed = parse_xml_file(options);
    std::set<std::string> keys;
    for (const auto& c : cases) keys.insert(c.key);
    const std::vector<std::string> scanned = summary.conversations.keys();
    const std::vector<std::string> parsed = unnamed.keys();
    EXPECT_EQ(std::set<std::string>(scanned.begin(), scanned.end()), keys);
    EXPECT_EQ(std::set<std::string>(parsed.begin(), parsed.end()), keys);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::vector<std::string> bodies;
        if (const auto* months = unnamed.find(c.key))
            for (const auto& [month, records] : *months)
                for (const auto& r : records) bodies.push_back(r.text);
        EXPECT_EQ(bodies, c.bodies);
    }

    // The window: every address is listed, filed with its placeholder and asked about like a number.
    ContactManager store(dir / "contacts.json");
    const ScanContactGroups groups = complete_scan_contacts(store, summary);
    EXPECT_EQ(groups.unknown_count, 5);
    const std::vector<std::string> ticked(keys.begin(), keys.end());
    const std::set<std::string> selected = android_selected_phones(ticked, owner);
    std::set<std::string> rows;
    for (const auto& row : contact_table_rows(store, selected)) rows.insert(row.phone + " " + row.name);
    EXPECT_EQ(rows, (std::set<std::string>{"anna@example.com (Unknown: anna@example.com)",
                                           "bank-alerts@example.org (Unknown: bank-alerts@example.org)",
                                           "amazon (Unknown: amazon)", "72273 (Unknown: 72273)",
                                           "5550200001 (Unknown: 5550200001)"}));
    const std::optional<std::string> question = unknown_contacts_question(store.get_all(), selected);
    ASSERT_TRUE(question);
    EXPECT_NE(question->find("include 5 unknown contacts"), std::string::npos) << *question;
    const PhoneMap map = store.get_phone_map();
    const std::string preview = scan_preview_text(summary, groups, android_conversation_entries(summary), map);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const std::string shown = c.key == "unknown" ? "Unknown" : c.key;
        EXPECT_EQ(get_conversation_display_name(c.key, &map), shown);
        EXPECT_NE(preview.find("  " + shown + ": "), std::string::npos) << preview;
    }

    // The window's export: one PDF a conversation, named and headed by its address.
    options.phone_map = &map;
    ExportPlan plan = plan_android_export(parse_xml_file(options), keys, {&map, owner, "Me (555-010-0099)"});
    ASSERT_EQ(plan.pdfs.size(), cases.size());
    for (const auto& pdf : plan.pdfs) {
        SCOPED_TRACE(pdf.conv_key);
        const auto c = std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.key == pdf.conv_key; });
        ASSERT_NE(c, cases.end());
        EXPECT_EQ(pdf.file_name, c->window_pdf);
        EXPECT_EQ(pdf.subtitle, c->window_subtitle);
        EXPECT_EQ(pdf.messages.size(), c->bodies.size());
    }

    // The converter: its progress lines, file names and subtitles.
    std::ostringstream out, err;
    ASSERT_EQ(cli::run({"obrinth-convert", (dir / "backup.xml").string(), "--output-dir", (dir / "out").string()},
                       out, err),
              0)
        << err.str();
    EXPECT_NE(out.str().find("Found 6 conversation(s)"), std::string::npos) << out.str();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_NE(out.str().find("Processing conversation: " + (c.key == "unknown" ? "Unknown" : c.key) + "\n"),
                  std::string::npos);
        const fs::path pdf = dir / "out" / c.converter_pdf;
        ASSERT_TRUE(fs::exists(pdf)) << out.str();
        const std::string text = one_line(pdf_text(pdf));
        if (!c.converter_subtitle.empty()) {
            EXPECT_NE(text.find(c.converter_subtitle), std::string::npos) << text;
        }
        for (const auto& body : c.bodies) EXPECT_NE(text.find(body), std::string::npos) << text;
    }
}

AndroidAddr addr(std::string address, std::string type) { return {std::move(address), std::move(type)}; }

AndroidMms android_mms(std::string address, std::vector<AndroidAddr> addrs, int minute, const std::string& text,
                       bool sent = false, std::optional<std::string> contact_name = std::nullopt) {
    AndroidMms m;
    m.date = android_millis(2024, 6, 10, 9, minute);
    m.msg_box = sent ? "2" : "1";
    m.address = std::move(address);
    m.contact_name = std::move(contact_name);
    m.addrs = std::move(addrs);
    m.parts = std::vector<AndroidPart>{{"text/plain", text, std::nullopt, std::nullopt, std::nullopt, false}};
    return m;
}

// Group MMS: the From address names the sender, whatever its form; without one nobody is named;
// the address list joined with "~" never heads a message, and an e-mail member is one of the group.
TEST(AddressIdentity, AndroidGroupMmsSendersComeFromTheirFromAddress) {
    TempDir dir;
    const std::string owner = "+1 555-010-0099";
    const std::string joined = "carl.ode@example.com~+15550200001~+15550200002";
    auto members = [&](const std::string& from) {
        std::vector<AndroidAddr> list = {addr(from, "137")};
        for (const char* member : {"carl.ode@example.com", "+15550200001", "+15550200002"})
            if (from != member) list.push_back(addr(member, "151"));
        list.push_back(addr(owner, "151"));
        return list;
    };
    const std::string names = "Carl Ode, Ann Lee";  // a group's own field: every member's name
    write_file(dir / "backup.xml",
               android_backup_xml(
                   {android_sms("Carl.Ode@example.com", 1, "Carl alone", false, "Carl Ode")},
                   {android_mms(joined, members("carl.ode@example.com"), 2, "Carl writes", false, names),
                    android_mms(joined, members("+15550200001"), 3, "Ann writes", false, names),
                    // The phone writes a placeholder where its own address goes.
                    android_mms(joined, members("insert-address-token"), 4, "Owner writes", true, names),
                    android_mms("+15550300001~+15550300002",
                                {addr("+15550300001", "151"), addr("+15550300002", "151"), addr(owner, "151")}, 5,
                                "Nobody says who", false, "Eve, Fay"),
                    android_mms("dora@example.com", {addr("dora@example.com", "137"), addr(owner, "151")}, 6,
                                "Dora writes")}));

    const std::string group = "5550100099|5550200001|5550200002|carl.ode@example.com";
    const std::string unnamed_group = "5550100099|5550300001|5550300002";
    ParseXmlFileOptions options;
    options.xml_file = dir / "backup.xml";
    const ConversationMonthMap parsed = parse_xml_file(options);
    std::map<std::string, std::vector<std::string>> senders;
    for (const auto& [key, months] : parsed)
        for (const auto& [month, records] : months)
            for (const auto& r : records) senders[key].push_back(r.text + ": " + r.sender_name);
    EXPECT_EQ(senders, (std::map<std::string, std::vector<std::string>>{
                           {"carl.ode@example.com", {"Carl alone: Carl Ode"}},
                           {group, {"Carl writes: Carl Ode", "Ann writes: 555-020-0001", "Owner writes: Me"}},
                           {unnamed_group, {"Nobody says who: Unknown"}},
                           {"dora@example.com", {"Dora writes: dora@example.com"}}}));
    const XmlScanSummary summary = scan_xml_metadata(dir / "backup.xml");
    EXPECT_EQ(summary.conversations.keys().size(), 4u);
    for (const auto& [key, records] : senders) EXPECT_NE(summary.conversations.find(key), nullptr) << key;

    // The window's export: the e-mail member in the subtitle, each header its sender's.
    ContactManager store(dir / "contacts.json");
    complete_scan_contacts(store, summary);
    store.add_contact("5550200001", "Ann Lee");
    AndroidExportRequest request;
    request.xml_path = dir / "backup.xml";
    request.output_dir = (dir / "out").string();
    request.owner_phone = owner;
    request.phone_map = store.get_phone_map();
    request.selected_keys = {group, unnamed_group};
    request.use_bates_numbering = false;
    request.use_emoji_images = false;
    request.generate_hash_report = false;
    request.zip_output = false;
    const ExportResult result = run_android_export(request);
    ASSERT_EQ(result.outcome, ExportOutcome::complete) << result.message;
    ASSERT_EQ(result.pdfs.size(), 2u);
    const std::string text = one_line(pdf_text(result.pdfs[0]));
    EXPECT_NE(text.find("Me (555-010-0099), Ann Lee (555-020-0001), (Unknown: 5550200002), and Carl Ode "
                        "(carl.ode@example.com)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Carl Ode - "), std::string::npos) << text;
    EXPECT_NE(text.find("Ann Lee - "), std::string::npos) << text;
    const std::string unnamed = one_line(pdf_text(result.pdfs[1]));
    EXPECT_NE(unnamed.find("Unknown - "), std::string::npos) << unnamed;
    for (const std::string& t : {text, unnamed}) EXPECT_EQ(t.find('~'), std::string::npos) << t;
}

}  // namespace
