#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "backup_crypto/data_protection.hpp"
#include "backup_crypto/utils.hpp"
#include "tests/fixtures/crypto_backup.hpp"
#include "tests/support/test_util.hpp"

using namespace backup_crypto;
using obrinth_test::TempDir;

namespace {

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct Lines {
    std::vector<std::string> lines;
    DiagnosticSink sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

const std::string kKey(32, 'K');

FilePlist record(std::int64_t size, std::optional<std::int64_t> mtime = std::nullopt) {
    return FilePlist(bytes(obrinth_test::crypto_file_record(size, 3, mtime, std::string(40, 'w'))));
}

std::vector<std::string> folder_entries(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(AesDecryptCbc, DecryptsWholeBlocksAndWarnsAboutATail) {
    Lines diag;
    const std::string plain = "0123456789abcdefFEDCBA9876543210";
    const std::string ct = obrinth_test::crypto_aes_cbc_encrypt(kKey, plain, false);
    EXPECT_EQ(str(AESdecryptCBC(bytes(ct), to_secret(kKey), nullptr, diag.sink())), plain);
    EXPECT_TRUE(AESdecryptCBC(Bytes{}, to_secret(kKey), nullptr, diag.sink()).empty());
    EXPECT_TRUE(diag.lines.empty());

    EXPECT_EQ(str(AESdecryptCBC(bytes(ct.substr(0, 20)), to_secret(kKey), nullptr, diag.sink())), plain.substr(0, 16));
    EXPECT_EQ(diag.lines, std::vector<std::string>{"WARN: AESdecryptCBC: data length not /16, truncating"});
}

TEST(RemovePadding, AcceptsOnlyCountsWithinBlockAndData) {
    struct Case {
        std::size_t size;
        std::uint8_t last;
        int expected;  // remaining length, -1 for "Invalid CBC padding"
    };
    const Case cases[] = {{16, 16, 0}, {16, 1, 15}, {16, 17, -1}, {3, 4, -1}, {16, 0, -1}, {32, 16, 16}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size * 1000 + c.last);
        Bytes data(c.size, 7);
        data.back() = c.last;
        if (c.expected < 0) {
            try {
                removePadding(data);
                ADD_FAILURE();
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "Invalid CBC padding");
            }
        } else {
            EXPECT_EQ(removePadding(data).size(), static_cast<std::size_t>(c.expected));
        }
    }
    EXPECT_THROW(removePadding(Bytes{}), OutOfRangeError);
}

TEST(AesDecryptChunked, ChunkBoundariesPaddingAndTimes) {
    TempDir dir;
    // One chunk exactly, one chunk plus one block (padding in the 16-byte second chunk), and a
    // file of several chunks.
    for (std::size_t plain_size : {std::size_t{1048575}, std::size_t{1048576}, std::size_t{3 * 1048576 + 5}}) {
        SCOPED_TRACE(plain_size);
        const std::string plain = obrinth_test::crypto_random_bytes(plain_size);
        obrinth_test::write_file(dir / "enc", obrinth_test::crypto_aes_cbc_encrypt(kKey, plain));
        Lines diag;
        aes_decrypt_chunked(dir / "enc", record(static_cast<std::int64_t>(plain_size), 1600000000), to_secret(kKey),
                            dir / "sub" / "out.bin", diag.sink());
        EXPECT_EQ(obrinth_test::read_file(dir / "sub" / "out.bin"), plain);
        EXPECT_TRUE(diag.lines.empty());
        struct stat st {};
        ASSERT_EQ(::stat((dir / "sub" / "out.bin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, 1600000000);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(folder_entries(dir / "sub"), std::vector<std::string>{"out.bin"});
    }
}

TEST(AesDecryptChunked, SizeMismatchWarnsAndEmptyInputGivesEmptyFile) {
    TempDir dir;
    obrinth_test::write_file(dir / "enc", "");
    Lines diag;
    aes_decrypt_chunked(dir / "enc", record(5), to_secret(kKey), dir / "out", diag.sink());
    EXPECT_EQ(obrinth_test::read_file(dir / "out"), "");
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0], "WARN: decrypted 0 bytes of '" + (dir / "out").string() + "', expected 5 bytes!");
}

TEST(AesDecryptChunked, FailuresLeaveNoOutputFile) {
    TempDir dir;
    const std::string ct = obrinth_test::crypto_aes_cbc_encrypt(kKey, obrinth_test::crypto_random_bytes(2 * 1048576));
    struct Case {
        std::string input;
        const char* message;
    };
    std::string bad_padding = obrinth_test::crypto_aes_cbc_encrypt(kKey, std::string(1048576 + 16, 'p'), false);
    const Case cases[] = {
        {ct.substr(0, 17), "AES decrypt: data length not /16!"},
        {ct.substr(0, ct.size() - 5), "AES decrypt: data length not /16!"},
        {bad_padding, "AES decrypt: invalid CBC padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        obrinth_test::write_file(dir / "enc", c.input);
        obrinth_test::write_file(dir / "out", "old content");
        try {
            aes_decrypt_chunked(dir / "enc", record(1), to_secret(kKey), dir / "out", nullptr);
            ADD_FAILURE();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        // The old file is untouched and no temporary file is left behind.
        EXPECT_EQ(obrinth_test::read_file(dir / "out"), "old content");
        EXPECT_EQ(folder_entries(dir.path()), (std::vector<std::string>{"enc", "out"}));
    }
    EXPECT_THROW(aes_decrypt_chunked(dir / "missing", record(1), to_secret(kKey), dir / "x", nullptr), NotFoundError);
}

TEST(FilePlistRecord, ReadsFieldsAndRejectsBrokenRecords) {
    FilePlist full(bytes(obrinth_test::crypto_file_record(1234, 4, 1650000000, std::string(40, 'w'))));
    EXPECT_EQ(full.filesize, 1234);
    EXPECT_EQ(full.protection_class, 4);
    EXPECT_EQ(full.mtime, 1650000000);
    ASSERT_TRUE(full.encryption_key.has_value());
    EXPECT_EQ(str(*full.encryption_key), std::string(40, 'w'));  // class prefix dropped

    FilePlist bare(bytes(obrinth_test::crypto_file_record(0, 1, std::nullopt, std::nullopt)));
    EXPECT_FALSE(bare.mtime.has_value());
    EXPECT_FALSE(bare.encryption_key.has_value());

    EXPECT_THROW(FilePlist(bytes("not a plist at all")), ValueError);
    EXPECT_THROW(FilePlist(Bytes{}), ValueError);
}
