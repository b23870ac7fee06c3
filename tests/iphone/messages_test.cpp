/*
 * Checks what iPhoneMessageParser makes of a messages database: the conversation list, date
 * conversion, and message records with their reactions, link previews and attachments. A test
 * describes the database as plain fixture values; Opened writes them out as a backup, loads it and
 * opens the parser, after which the test queries by chat id and compares fields. Ids follow the
 * order in which the chats were added, starting at 1. Text helpers and date conversion are also
 * called directly, without a backup. The last suite repeats the reading on older table layouts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "dur_id_ave/iphone/iphone_strings.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/iphone/iphone_test_util.hpp"

using namespace dur_id_ave;
namespace fs = std::filesystem;
namespace fx = obrinth_test::iphone;

namespace {

// The mark for reaction type 2001; the other reaction types are written out where they are needed.
const std::string kThumbsUp = "\U0001F44D";

std::string text_of(const std::optional<Blob>& blob) {
    if (!blob) return "<none>";
    auto bytes = blob->read();
    return std::string(bytes.begin(), bytes.end());
}

// A loaded sample backup (or one built from a spec) with an open reader.
struct Opened {
    // load() has to come before open(), because the parser reads through the backup it was given.
    // An exception from either one fails the test that creates the object.
    explicit Opened(const fx::Backup& spec = fx::sample_backup())
        : folder(fx::write_backup(dir.path(), spec)), backup(folder), parser(backup) {
        backup.load();
        parser.open();
    }
    // The order of these members matters: each is built from the one before it, and they are
    // destroyed in reverse, so the parser goes first and the folder on disk last.
    obrinth_test::TempDir dir;
    fs::path folder;
    iPhoneBackup backup;
    iPhoneMessageParser parser;
};

// The order follows the latest message: the group's is from 1 April and leads, the SMS chat's is
// from 1 February and comes last.
TEST(Conversations, ListedLatestFirstWithTheirCounts) {
    Opened o;
    auto conversations = o.parser.get_conversations();
    ASSERT_EQ(conversations.size(), 3u);  // the chat without messages is left out

    const auto& group = conversations[0];
    EXPECT_EQ(group.chat_id, 2);
    EXPECT_EQ(group.chat_identifier, "chat123456789");
    EXPECT_EQ(group.display_name, "Family");
    EXPECT_EQ(group.service, "iMessage");
    EXPECT_EQ(group.message_count, 4);
    EXPECT_EQ(group.attachment_count, 0);
    EXPECT_TRUE(group.is_group);
    EXPECT_EQ(group.participants, (std::vector<std::string>{"+15559876543", "carol@example.com"}));
    EXPECT_EQ(group.date_range.first, (LocalDateTime{2024, 4, 1, 17, 0, 0, 0}));
    EXPECT_EQ(group.date_range.second, (LocalDateTime{2024, 4, 1, 17, 3, 0, 0}));

    const auto& single = conversations[1];
    EXPECT_EQ(single.chat_id, 1);
    EXPECT_EQ(single.display_name, "");
    // Counts database rows, not records: the removed reaction is one of the 7, while
    // get_messages(1) returns 6.
    EXPECT_EQ(single.message_count, 7);
    EXPECT_EQ(single.attachment_count, 9);
    EXPECT_FALSE(single.is_group);
    EXPECT_EQ(single.participants, std::vector<std::string>{"+15551234567"});

    const auto& sms = conversations[2];
    EXPECT_EQ(sms.service, "SMS");
    // The undated message is counted here too, although get_messages(3) leaves it out and returns
    // a single record.
    EXPECT_EQ(sms.message_count, 2);
    EXPECT_FALSE(sms.date_range.first.has_value());  // its undated message gives MIN 0
    EXPECT_EQ(sms.date_range.second, (LocalDateTime{2024, 2, 1, 8, 0, 0, 0}));

    // Counts messages per handle across chats. The group's four rows appear as 2 and 1, the fourth
    // being the owner's own. find() gives access to the count itself, not to a key and value pair
    // as std::map would.
    auto counts = o.parser.get_all_phone_numbers();
    ASSERT_EQ(counts.size(), 4u);
    EXPECT_EQ(counts.begin()->first, "+15551234567");
    EXPECT_EQ(counts.begin()->second, 5);
    EXPECT_EQ(*counts.find("carol@example.com"), 2);
    EXPECT_EQ(*counts.find("+15559876543"), 1);
}

// A chat is a group when it has more than one participant or when its identifier is of the "chat"
// kind. The three chats take these conditions apart: the first meets only the second condition,
// the last only the first, and the middle one neither.
TEST(Conversations, GroupRuleAndDefaults) {
    fx::MessagesDb db;
    // The date is the same for all three chats, so their order in the list says nothing.
    auto one = [](const std::string& guid) {
        fx::Message m;
        m.guid = guid;
        m.text = "x";
        m.date = fx::apple_ns(2024, 1, 1);
        return m;
    };
    db.chats.push_back({"chat999", "", std::nullopt, {"+15550000001"}, {one("a")}});          // one participant, "chat"
    db.chats.push_back({"+15550000002", std::nullopt, "", {}, {one("b")}});                   // no handles
    db.chats.push_back({"+15550000003", std::nullopt, "SMS", {"+15550000003", "+15550000004"}, {one("c")}});
    fx::Backup spec;
    spec.messages = db;
    Opened o(spec);
    auto conversations = o.parser.get_conversations();
    ASSERT_EQ(conversations.size(), 3u);
    // Looks the chats up by id because their equal dates leave the position open. The pointers
    // refer into conversations, which must stay unchanged while they are used.
    std::map<std::int64_t, const ConversationRecord*> by_id;
    for (const auto& c : conversations) by_id[c.chat_id] = &c;
    EXPECT_TRUE(by_id[1]->is_group);
    EXPECT_EQ(by_id[1]->service, "SMS");  // NULL service name
    EXPECT_FALSE(by_id[2]->is_group);
    EXPECT_TRUE(by_id[2]->participants.empty());
    EXPECT_EQ(by_id[2]->service, "SMS");  // empty service name
    EXPECT_TRUE(by_id[3]->is_group);
}

TEST(AppleTime, NanosecondsSince2001ToLocalTime) {
    using P = iPhoneMessageParser;
    // Both a missing value and 0 stand for "no date"; 0 is not read as the first moment of 2001.
    EXPECT_FALSE(P::_apple_timestamp_to_datetime(std::nullopt).has_value());
    EXPECT_FALSE(P::_apple_timestamp_to_datetime(0).has_value());
    EXPECT_EQ(P::_apple_timestamp_to_datetime(fx::apple_ns(2024, 3, 5, 14, 7, 9)),
              (LocalDateTime{2024, 3, 5, 14, 7, 9, 0}));
    // 123456789 ns are 123456.789 microseconds, which round up to 123457; cutting off would give
    // 123456.
    EXPECT_EQ(P::_apple_timestamp_to_datetime(fx::apple_ns(2024, 3, 5, 14, 7, 9) + 123456789),
              (LocalDateTime{2024, 3, 5, 14, 7, 9, 123457}));  // nearest microsecond
    // A database that counts seconds lands in the first second of 2001.
    EXPECT_EQ(P::_apple_timestamp_to_datetime(731000000), (LocalDateTime{2001, 1, 1, 0, 0, 0, 731000}));
    // Minus one second counts back from the start of 2001, so negative values are dates like
    // others and only 0 is special.
    EXPECT_EQ(P::_apple_timestamp_to_datetime(-1000000000), (LocalDateTime{2000, 12, 31, 23, 59, 59, 0}));
    // The value is about 7.3e17, above 2^53, where a double no longer holds every integer. The
    // comparison therefore takes place in double and allows for the last few binary places.
    EXPECT_DOUBLE_EQ(P::_datetime_to_apple_timestamp(LocalDateTime{2024, 3, 5, 14, 7, 9, 0}),
                     static_cast<double>(fx::apple_ns(2024, 3, 5, 14, 7, 9)));
}

TEST(Messages, OneToOneChatBecomesTenKeyRecords) {
    Opened o;
    PhoneMap phone_map;
    // The handle in the database is "+15551234567", so the match has to see past punctuation and
    // the missing country code.
    phone_map["(555) 123-4567"] = "Alice S.";
    GetMessagesOptions options;
    // The options hold a pointer, not a copy, so the map must outlive the calls that use them.
    options.phone_map = &phone_map;
    options.owner_name = "Owner";
    auto messages = o.parser.get_messages(1, options);
    ASSERT_EQ(messages.size(), 6u);  // the reaction removal (3001) yields nothing

    const auto& hello = messages[0];
    EXPECT_EQ(hello.timestamp, (LocalDateTime{2024, 3, 5, 14, 7, 9, 0}));
    EXPECT_EQ(hello.sender_name, "Alice S.");
    EXPECT_EQ(hello.text, "Hello there");
    EXPECT_FALSE(hello.is_sent);
    EXPECT_EQ(hello.service, "iMessage");
    // Kinds of media that a message lacks are empty optionals, not empty lists.
    EXPECT_FALSE(hello.images || hello.videos || hello.audios || hello.link_preview);
    EXPECT_FALSE(hello.is_tapback);

    const auto& photo = messages[1];
    EXPECT_TRUE(photo.is_sent);
    EXPECT_EQ(photo.sender_name, "Owner");
    EXPECT_EQ(photo.text, "Look at this");  // U+FFFC and the white space around it removed
    ASSERT_TRUE(photo.images);
    ASSERT_EQ(photo.images->size(), 1u);
    EXPECT_EQ(text_of((*photo.images)[0].data), std::string("\xFF\xD8\xFF\xE0", 4));
    EXPECT_EQ((*photo.images)[0].type, "image/jpeg");
    EXPECT_EQ((*photo.images)[0].filename, "IMG_0001.jpeg");

    // The quote is the target's text as stored.
    const auto& like = messages[2];
    EXPECT_TRUE(like.is_tapback);
    // photo.text above was cleaned, but the quote still has the placeholder and the spaces on both
    // sides of the words.
    EXPECT_EQ(like.text, kThumbsUp + " Reacted to: \"\uFFFC Look at this  \"");
    EXPECT_EQ(like.sender_name, "Alice S.");

    // This message has no usable plain text, so the parser takes it from the attributed body
    // instead.
    EXPECT_EQ(messages[3].text, "Text kept only in the attributed body");

    const auto& link = messages[4];
    ASSERT_TRUE(link.link_preview);
    EXPECT_EQ(link.link_preview->url, "https://example.com/article");
    EXPECT_EQ(link.link_preview->title, "An Article");
    EXPECT_EQ(link.link_preview->summary, "Its summary");
    EXPECT_EQ(link.link_preview->site_name, "Example");
    EXPECT_FALSE(link.link_preview->image_index.has_value());
    EXPECT_EQ(link.link_preview->icon_index, 0);
    // No image index: the largest picture that is not the icon.
    EXPECT_EQ(link.link_preview->image_type, "image/jpeg");
    ASSERT_TRUE(link.link_preview->image_data);
    EXPECT_EQ(link.link_preview->image_data->size(), 202u);
    EXPECT_FALSE(link.images.has_value());  // its payload files stay out of the pictures

    const auto& media = messages[5];
    ASSERT_TRUE(media.videos && media.audios && media.images);
    ASSERT_EQ(media.videos->size(), 1u);
    EXPECT_EQ((*media.videos)[0].content_type, "video/quicktime");
    EXPECT_EQ((*media.videos)[0].filename, "clip.mov");
    // The size is a variant; std::get throws if it holds another type, which also fails the test.
    // The 6 matches the six bytes of "MOVDAT".
    EXPECT_EQ(std::get<std::int64_t>((*media.videos)[0].size), 6);
    EXPECT_EQ(text_of((*media.videos)[0].data), "MOVDAT");
    ASSERT_EQ(media.audios->size(), 1u);
    EXPECT_EQ((*media.audios)[0].content_type, "audio/x-caf");
    // The contact card and the upper-case "IMAGE/PNG" land nowhere; the missing file keeps its entry.
    ASSERT_EQ(media.images->size(), 1u);
    EXPECT_FALSE((*media.images)[0].data.has_value());
    EXPECT_FALSE((*media.images)[0].filename.has_value());
}

TEST(Messages, DateRangeIsInclusiveAndQuotesNeedTheirTarget) {
    Opened o;
    GetMessagesOptions options;
    // "Hello there" at 14:07:09 falls before this start, so the photo message becomes the first of
    // three.
    options.start_date = LocalDateTime{2024, 3, 5, 14, 8, 0, 0};
    options.end_date = LocalDateTime{2024, 3, 6, 9, 0, 0, 0};
    auto messages = o.parser.get_messages(1, options);
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].text, "Look at this");
    EXPECT_EQ(messages[2].text, "Text kept only in the attributed body");
    // With no owner name in the options, the owner's messages are signed "Me".
    EXPECT_EQ(messages[0].sender_name, "Me");

    // One minute later the photo message is out of range. The reaction to it is still returned,
    // but its target was not read, so it loses the quote and uses the general wording.
    options.start_date = LocalDateTime{2024, 3, 5, 14, 9, 0, 0};
    messages = o.parser.get_messages(1, options);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].text, kThumbsUp + " Reacted to a message");

    options.start_date = LocalDateTime{2030, 1, 1, 0, 0, 0, 0};
    // The old end lies before the new start; clearing it makes this a range with an open end that
    // simply holds no messages.
    options.end_date.reset();
    EXPECT_TRUE(o.parser.get_messages(1, options).empty());
    // An unknown chat id gives an empty list, not an exception.
    EXPECT_TRUE(o.parser.get_messages(999).empty());
}

TEST(Messages, ReactionsQuotesAndAssociatedGuidForms) {
    // Quotes may have 50 characters; longer ones are cut to 47 and get three dots, which makes 50
    // again. This text sits exactly on the limit and stays whole.
    const std::string fifty(50, 'a');
    // 51 characters but 102 bytes. Cutting by bytes would leave fewer letters or split one, so the
    // expected quote with 47 accented letters proves that code points are counted.
    std::string fifty_one_accented;
    for (int i = 0; i < 51; ++i) fifty_one_accented += "\u00E9";
    std::string forty_seven_accented;
    for (int i = 0; i < 47; ++i) forty_seven_accented += "\u00E9";

    fx::Chat chat{"+15551234567", std::nullopt, "iMessage", {"+15551234567"}, {}};
    std::int64_t minute = 0;
    // Messages without a given date are one minute apart, so the result keeps the order of the
    // calls. A given date of 0 still counts as given: the message stays undated and uses up no
    // minute.
    auto add = [&](const std::string& guid, std::optional<std::string> text, std::int64_t type = 0,
                   std::optional<std::string> assoc = std::nullopt, std::optional<std::int64_t> date = {}) {
        fx::Message m;
        m.guid = guid;
        m.text = std::move(text);
        m.handle = "+15551234567";
        m.date = date ? *date : fx::apple_ns(2024, 1, 1, 10, static_cast<int>(minute++), 0);
        m.associated_message_type = type;
        m.associated_message_guid = std::move(assoc);
        chat.messages.push_back(m);
    };
    add("G", "target");
    add("FIFTY", fifty);
    add("LONG", fifty_one_accented);
    add("UNDATED", "no date", 0, std::nullopt, std::int64_t{0});
    // R1 to R5 name the same target in five forms: with a part number 0 or 1, with the prefix
    // "bp:", with "p:" but no part, and as the bare guid. All must find "target", each with the
    // mark of its own type from 2001 to 2005.
    add("R1", std::nullopt, 2001, "p:0/G");
    add("R2", std::nullopt, 2002, "p:1/G");
    add("R3", std::nullopt, 2003, "bp:G");
    add("R4", std::nullopt, 2004, "p:G");
    add("R5", std::nullopt, 2005, "G");
    add("R6", std::nullopt, 2000, "p:0/FIFTY");
    add("R7", std::nullopt, 2000, "p:0/LONG");
    add("R8", std::nullopt, 2000, "p:0/UNDATED");
    // No message has this guid, so the reaction falls back to the wording without a quote.
    add("R9", std::nullopt, 2000, "p:0/NOWHERE");
    add("RM", "removed", 3005, "p:0/G");
    // 2006 and 1000 lie just outside the reaction types or far from them. Such rows keep their own
    // text and are not marked as reactions, even though they name a target.
    add("O1", "ordinary 2006", 2006, "p:0/G");
    add("O2", "ordinary 1000", 1000, "p:0/G");
    fx::Backup spec;
    // The chat is copied here, so messages added to it afterwards would not reach the backup.
    spec.messages = fx::MessagesDb{fx::Schema::current, {chat}, true};
    Opened o(spec);
    auto messages = o.parser.get_messages(1);

    std::vector<std::pair<std::string, bool>> got;
    for (const auto& m : messages) got.emplace_back(m.text, m.is_tapback);
    const std::string heart = "\u2764\uFE0F";
    const std::vector<std::pair<std::string, bool>> expected = {
        {"target", false},
        {fifty, false},
        {fifty_one_accented, false},
        {kThumbsUp + " Reacted to: \"target\"", true},
        {"\U0001F44E Reacted to: \"target\"", true},
        {"\U0001F602 Reacted to: \"target\"", true},
        {"\u203C\uFE0F Reacted to: \"target\"", true},
        {"\u2753 Reacted to: \"target\"", true},
        {heart + " Reacted to: \"" + fifty + "\"", true},
        {heart + " Reacted to: \"" + forty_seven_accented + "...\"", true},
        {heart + " Reacted to: \"no date\"", true},  // an undated message still serves as a quote
        {heart + " Reacted to a message", true},
        {"ordinary 2006", false},
        {"ordinary 1000", false},
    };
    // 16 rows give 14 records: the undated message and the removal of type 3005 produce none.
    EXPECT_EQ(got, expected);
}

TEST(Messages, SenderNamesAndEmailHandles) {
    Opened o;
    PhoneMap phone_map;
    phone_map["someone@else.org"] = "Wrong Person";  // no digits, like every e-mail key
    phone_map["+1 555 987 6543"] = "";                // a match with an empty name
    phone_map["Carol@Example.com"] = "Carol";
    GetMessagesOptions options;
    options.phone_map = &phone_map;
    auto messages = o.parser.get_messages(2, options);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].sender_name, "+15559876543");  // matched, but the name is empty
    EXPECT_EQ(messages[1].sender_name, "Carol");
    EXPECT_EQ(messages[3].sender_name, "Me");
    // Plain ASCII, so the first 47 bytes are also the first 47 characters.
    const std::string long_text = "Dinner at seven? This message is deliberately long enough to be cut short.";
    EXPECT_EQ(messages[2].text, "\u2764\uFE0F Reacted to: \"" + long_text.substr(0, 47) + "...\"");

    // options still points to this same object, so the next call sees the new contents without
    // being set up again. Only an address that does not match is left, and the sender falls back
    // to the handle.
    phone_map = PhoneMap();
    phone_map["someone@else.org"] = "Wrong Person";
    messages = o.parser.get_messages(2, options);
    EXPECT_EQ(messages[1].sender_name, "carol@example.com");

    // Neither a handle nor a match: "Unknown". The SMS chat's undated message is skipped.
    auto sms = o.parser.get_messages(3);
    ASSERT_EQ(sms.size(), 1u);
    EXPECT_EQ(sms[0].sender_name, "+15550001111");
    EXPECT_EQ(sms[0].service, "SMS");
}

TEST(Messages, MessageWithoutHandleIsUnknownAndFlagGatesAttachments) {
    fx::Message no_handle;
    no_handle.guid = "N";
    no_handle.text = "who?";
    no_handle.date = fx::apple_ns(2024, 1, 1);
    no_handle.attachments.push_back({"~/Library/SMS/Attachments/x.jpg", "image/jpeg", "x.jpg", 1, std::string("x")});
    // The attachment and its bytes exist, but with this flag off the parser does not attach them
    // to the record.
    no_handle.cache_has_attachments = false;
    fx::Message spaces;
    spaces.guid = "S";
    // Nothing is left once placeholders and spaces are removed, so the text counts as missing and
    // the attributed body is used.
    spaces.text = "\uFFFC \uFFFC ";
    spaces.attributed_body = fx::attributed_body("from the body");
    spaces.date = fx::apple_ns(2024, 1, 2);
    fx::Backup spec;
    spec.messages = fx::MessagesDb{fx::Schema::current, {{"x", std::nullopt, "SMS", {}, {no_handle, spaces}}}, false};
    Opened o(spec);
    auto messages = o.parser.get_messages(1);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].sender_name, "Unknown");
    EXPECT_FALSE(messages[0].images.has_value());
    EXPECT_EQ(messages[1].text, "from the body");
}

// Attachments that are neither picture, video nor voice message reach the record by type and
// name (the transfer name, else the stored file's name), without their bytes; a message that
// holds nothing else is kept.
TEST(Messages, OtherAttachmentsAreKeptByTypeAndName) {
    fx::Message doc;
    doc.guid = "D";
    doc.date = fx::apple_ns(2024, 1, 1);
    doc.attachments.push_back(
        {"~/Library/SMS/Attachments/a/document.pdf", "application/pdf", "Contract.pdf", 3, std::string("%PD")});
    // With neither a type nor a transfer name, the record gets an empty type and takes "blob.bin"
    // from the end of the path.
    doc.attachments.push_back({"~/Library/SMS/Attachments/b/blob.bin", std::nullopt, std::nullopt, 2, std::nullopt});
    fx::Backup spec;
    spec.messages = fx::MessagesDb{fx::Schema::current, {{"x", std::nullopt, "iMessage", {}, {doc}}}, false};
    Opened o(spec);
    auto messages = o.parser.get_messages(1);
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_TRUE(messages[0].other_attachments);
    const auto& others = *messages[0].other_attachments;
    ASSERT_EQ(others.size(), 2u);
    EXPECT_EQ(others[0].content_type, "application/pdf");
    EXPECT_EQ(others[0].filename, "Contract.pdf");
    EXPECT_FALSE(others[0].data);
    EXPECT_EQ(others[1].content_type, "");
    EXPECT_EQ(others[1].filename, "blob.bin");
}

TEST(Messages, PreviewPictureChoice) {
    // The explicit length 4 is needed because the bytes begin with zero, where a plain C string
    // would end. The three files measure 54, 10246 and 20482 bytes, so the size alone tells which
    // one was chosen.
    const std::string icon = std::string("\x00\x00\x01\x00", 4) + std::string(50, 'i');
    const std::string small_gif = "GIF89a" + std::string(10 * 1024, 's');
    const std::string large = std::string("\xAB\xCD", 2) + std::string(20 * 1024, 'l');  // unknown: PNG
    struct Case {
        std::optional<std::int64_t> image_index, icon_index;
        std::vector<std::string> files;
        std::optional<std::size_t> expected_size;
        std::optional<std::string> expected_type;
    };
    // An index that names a file decides, even for a smaller file or an icon. An index of 7 with
    // three files counts as none, so the largest picture, 20482 bytes, is taken. In the fourth
    // case the icon index rules out that largest file, which leaves the 10246 bytes of the GIF.
    const std::vector<Case> cases = {
        {7, std::nullopt, {icon, small_gif, large}, large.size(), "image/png"},   // index names no file
        {1, std::nullopt, {icon, small_gif, large}, small_gif.size(), "image/gif"},  // named file wins
        {0, std::nullopt, {icon, small_gif, large}, icon.size(), "image/x-icon"},   // even an icon
        {std::nullopt, 2, {icon, small_gif, large}, small_gif.size(), "image/gif"},  // icon index excluded
        {std::nullopt, std::nullopt, {icon}, std::nullopt, std::nullopt},            // only the icon
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        fx::Message m;
        m.guid = "L";
        m.is_from_me = true;
        m.date = fx::apple_ns(2024, 1, 1);
        m.payload_data = fx::link_preview_payload("https://example.org", "t", "s", "n", c.image_index, c.icon_index);
        for (std::size_t i = 0; i < c.files.size(); ++i) {
            // Every file is declared as image/png, yet the expected types differ, so the type must
            // come from the leading bytes. The position in this list is what the preview's indices
            // refer to.
            m.attachments.push_back({"~/Library/SMS/Attachments/p/" + std::to_string(i) + ".pluginPayloadAttachment",
                                     "image/png", std::nullopt, std::nullopt, c.files[i]});
        }
        fx::Backup spec;
        spec.messages = fx::MessagesDb{fx::Schema::current, {{"x", std::nullopt, "iMessage", {}, {m}}}, false};
        Opened o(spec);
        auto messages = o.parser.get_messages(1);
        ASSERT_EQ(messages.size(), 1u);
        ASSERT_TRUE(messages[0].link_preview) << n;
        const auto& preview = *messages[0].link_preview;
        // Compares sizes as optionals, so "no picture" is an ordinary expected value and needs no
        // separate branch.
        EXPECT_EQ(preview.image_data ? std::optional<std::size_t>(preview.image_data->size()) : std::nullopt,
                  c.expected_size)
            << n;
        EXPECT_EQ(preview.image_type, c.expected_type) << n;
        EXPECT_FALSE(messages[0].images.has_value()) << n;  // payload files never become pictures
    }
}

TEST(TextHelpers, UnicodeWhiteSpaceAndBytesThatAreNoUtf8) {
    // No-break space, ideographic space and line separator are trimmed like ordinary blanks, but
    // the space between the words stays.
    EXPECT_EQ(strip_white_space("\u00A0\u3000 hi there\t\n\u2028"), "hi there");
    EXPECT_EQ(strip_white_space(" \u00A0 "), "");
    EXPECT_EQ(remove_object_replacement("a\uFFFCb\uFFFC"), "ab");
    // Bytes that are no UTF-8 are kept as they are, never taken for white space.
    EXPECT_EQ(strip_white_space(" \xFF\xC3 "), "\xFF\xC3");
    // Seven bytes make three: two for the accented letter, one stray byte that counts by itself,
    // and four for the emoji.
    EXPECT_EQ(code_point_count("\u00E9\xFF\U0001F44D"), 3u);
    EXPECT_EQ(first_code_points("\u00E9\u00E9\u00E9", 2), "\u00E9\u00E9");
}

// The parameter is the table layout, so each test of this suite runs once per layout.
class OlderLayouts : public ::testing::TestWithParam<fx::Schema> {};

TEST_P(OlderLayouts, LoadWithTheMissingColumnsReadAsNull) {
    fx::Backup spec = fx::sample_backup();
    spec.messages->schema = GetParam();
    Opened o(spec);
    // The layout really lacks the columns.
    auto has = [&](const char* table, const char* column) {
        // Asks the parser's own connection, which shows that the database being read has the old
        // layout and that the test is not passing on the current one.
        auto columns = o.parser.db_conn->table_columns(table);
        return std::find(columns.begin(), columns.end(), column) != columns.end();
    };
    EXPECT_FALSE(has("message", "associated_message_type"));
    EXPECT_FALSE(has("message", "payload_data"));
    EXPECT_EQ(has("chat", "display_name"), GetParam() != fx::Schema::ios6);
    EXPECT_EQ(has("attachment", "transfer_name"), GetParam() != fx::Schema::ios6);

    auto conversations = o.parser.get_conversations();
    ASSERT_EQ(conversations.size(), 3u);
    EXPECT_EQ(conversations[0].display_name, GetParam() == fx::Schema::ios6 ? "" : "Family");

    auto messages = o.parser.get_messages(1);
    // Without reaction columns the reactions are ordinary messages, and without a payload the
    // preview's files are sorted by their type.
    ASSERT_EQ(messages.size(), 7u);
    // With no reaction type column, the removal becomes a message too. There are 7 records instead
    // of 6, and those after it move up by one: the link message is at 5, not 4.
    EXPECT_EQ(messages[2].text, "Liked \u201cLook at this\u201d");
    EXPECT_FALSE(messages[2].is_tapback);
    EXPECT_EQ(messages[3].text, "Removed a like");
    EXPECT_FALSE(messages[5].link_preview.has_value());
    ASSERT_TRUE(messages[5].images);
    EXPECT_EQ((*messages[5].images)[0].type, "image/jpeg");
    ASSERT_TRUE(messages[1].images);
    // The older of the two layouts has no transfer name, and a picture then stays without a file
    // name, though its bytes are still found by path.
    if (GetParam() == fx::Schema::ios6) {
        EXPECT_FALSE((*messages[1].images)[0].filename.has_value());
    } else {
        EXPECT_EQ((*messages[1].images)[0].filename, "IMG_0001.jpeg");
    }
}

// The two layouts differ in the chat display name and the attachment transfer name: ios9 has both,
// ios6 neither.
INSTANTIATE_TEST_SUITE_P(Schemas, OlderLayouts, ::testing::Values(fx::Schema::ios9, fx::Schema::ios6));

}  // namespace
