// iPhone backups from the fixture generator, plain and encrypted, read with iPhoneBackup and
// iPhoneMessageParser and written as iPhone-style PDFs: every message text shows up in them.
#include <gtest/gtest.h>

#include <sstream>

#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "dur_id_ave/render/ios_pdf_generator.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/renderer/pdf_inspect.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using namespace renderer_test;
namespace fs = std::filesystem;
namespace fx = obrinth_test::iphone;

namespace {

// Blanks and line breaks folded to single blanks, as pdftotext's words joined again.
std::string folded(const std::string& text) {
    // Extraction skips any run of whitespace, so "a \n b" becomes "a b" and a blank text becomes
    // empty.
    std::istringstream in(text);
    std::string word, out;
    while (in >> word) out += (out.empty() ? "" : " ") + word;
    return out;
}

bool ascii_only(const std::string& s) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass the test.
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Writes the sample backup and reads it back with the same password, nullopt meaning unencrypted.
// It returns void because the ASSERT macros leave by a plain return.
void render_backup(const std::optional<std::string>& password) {
    obrinth_test::TempDir dir;
    fx::Backup spec = fx::sample_backup();
    spec.password = password;
    const fs::path folder = fx::write_backup(dir / "backups", spec);

    iPhoneBackup backup(folder, password);
    backup.load();
    iPhoneMessageParser parser(backup);
    ParserScope scope(parser);
    MessagePDFGeneratorOptions o;
    o.bates_prefix = "E2E";
    o.bates_start = 1;
    o.extract_videos = true;
    iOSMessagePDFGenerator gen(dir / "out", o);

    std::string all_text;
    std::vector<std::string> expected;
    std::int64_t next_bates = 1;
    for (const ConversationRecord& c : scope->get_conversations()) {
        const auto messages = scope->get_messages(c.chat_id);
        // front() and back() below need at least one message.
        ASSERT_FALSE(messages.empty());
        // One generator writes all the conversations, so its Bates numbers carry on from file to
        // file. A first and last month that are equal give a single-month title.
        auto [path, range] = gen.create_pdf(messages, get_month_year(messages.front().timestamp) + "|" +
                                                          get_month_year(messages.back().timestamp),
                                            "chat_" + std::to_string(c.chat_id) + ".pdf", c.display_name);
        ASSERT_TRUE(qpdf_check(path)) << path;
        ASSERT_TRUE(range);
        EXPECT_EQ(range->first, next_bates);
        // The range includes both ends: after pages 1 to 3 the next PDF must start at 4.
        next_bates = range->second + 1;
        // The added blank keeps the last word of one page from joining the first of the next.
        for (const auto& page : pdf_words(path)) all_text += page_text(page) + " ";
        for (const auto& m : messages) {
            const std::string t = folded(m.text);
            // Empty and non-ASCII texts are left out of the comparison, so their appearance is not
            // checked here.
            if (!t.empty() && ascii_only(t)) expected.push_back(t);
        }
    }
    // Without a minimum, the loop below would pass with nothing to look for.
    ASSERT_GE(expected.size(), 5u);
    for (const auto& t : expected) EXPECT_NE(all_text.find(t), std::string::npos) << t;
    // The sample's pictures were saved beside the PDFs and linked from them.
    EXPECT_FALSE(fs::is_empty(dir / "out" / "images"));
}

}  // namespace

TEST(iOSEndToEnd, PlainBackupToPdfs) { render_backup(std::nullopt); }

TEST(iOSEndToEnd, EncryptedBackupToPdfs) { render_backup(std::string("correct horse")); }
