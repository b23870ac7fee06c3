#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "backup_crypto/data_protection.hpp"
#include "tests/fixtures/crypto_backup.hpp"

using namespace backup_crypto;
using obrinth_test::crypto_from_hex;
using obrinth_test::keybag_block;
using obrinth_test::keybag_u32;

namespace {

SecretBytes secret(const std::string& s) { return to_secret(s); }
Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string str(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

struct Lines {
    std::vector<std::string> lines;
    DiagnosticSink sink() {
        return [this](const std::string& l) { lines.push_back(l); };
    }
};

Keybag parse(const std::string& blob, const DiagnosticSink& sink = nullptr) { return Keybag(bytes(blob), sink); }

std::uint32_t integer(const KeybagValue& v) { return std::get<std::uint32_t>(v); }

}  // namespace

// RFC 3394 section 4: every example unwraps to its key data, and the fixture's own wrap gives the
// example's ciphertext (so both sides of the tests stand on the RFC, not on each other).
TEST(AesKeyWrap, Rfc3394SectionFourExamples) {
    struct Case {
        const char* kek;
        const char* key;
        const char* ciphertext;
    };
    const Case cases[] = {
        {"000102030405060708090A0B0C0D0E0F", "00112233445566778899AABBCCDDEEFF",
         "1FA68B0A8112B447AEF34BD8FB5A7B829D3E862371D2CFE5"},
        {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF",
         "96778B25AE6CA435F92B5B97C050AED2468AB8A17AD84E5D"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F", "00112233445566778899AABBCCDDEEFF",
         "64E8C3F9CE0F5BA263E9777905818A2A93C8191E7D6E8AE7"},
        {"000102030405060708090A0B0C0D0E0F1011121314151617", "00112233445566778899AABBCCDDEEFF0001020304050607",
         "031D33264E15D33268F24EC260743EDCE1C6C7DDEE725A936BA814915C6762D2"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF0001020304050607",
         "A8F9BC1612C68B3FF6E6F4FBE30E71E4769C8B80A32CB8958CD5D17D6B254DA1"},
        {"000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F",
         "00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F",
         "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ciphertext);
        const std::string ct = crypto_from_hex(c.ciphertext);
        auto key = _AESUnwrap(secret(crypto_from_hex(c.kek)), reinterpret_cast<const std::uint8_t*>(ct.data()), ct.size());
        ASSERT_TRUE(key.has_value());
        EXPECT_EQ(str(*key), crypto_from_hex(c.key));
        EXPECT_EQ(obrinth_test::rfc3394_wrap(crypto_from_hex(c.kek), crypto_from_hex(c.key)), ct);

        for (std::size_t bit : {std::size_t{0}, ct.size() * 8 - 1}) {
            std::string flipped = ct;
            flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (0x80 >> (bit % 8)));
            EXPECT_FALSE(_AESUnwrap(secret(crypto_from_hex(c.kek)), reinterpret_cast<const std::uint8_t*>(flipped.data()),
                                    flipped.size())
                             .has_value());
        }
    }
    const std::uint8_t short_input[7] = {};
    EXPECT_THROW(_AESUnwrap(secret(std::string(32, 'k')), short_input, 7), OutOfRangeError);
}

// RFC 6070 (PBKDF2-HMAC-SHA1) and RFC 7914 section 11 (PBKDF2-HMAC-SHA256).
TEST(Pbkdf2, RfcVectors) {
    struct Case {
        const char* hash;
        std::string password;
        std::string salt;
        std::int64_t iterations;
        const char* dk;
    };
    const Case cases[] = {
        {"sha1", "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
        {"sha1", "password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
        {"sha1", "password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
        {"sha1", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {"sha1", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
        {"sha256", "passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"sha256", "Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dk);
        const std::string dk = crypto_from_hex(c.dk);
        SecretBytes out = pbkdf2_hmac(c.hash, reinterpret_cast<const std::uint8_t*>(c.password.data()), c.password.size(),
                                      reinterpret_cast<const std::uint8_t*>(c.salt.data()), c.salt.size(), c.iterations,
                                      dk.size());
        EXPECT_EQ(str(out), dk);
    }
}

TEST(Pbkdf2, RefusesIterationCountsOutsideTheDerivationsRangeAndUnknownHashes) {
    const std::uint8_t salt[4] = {1, 2, 3, 4};
    for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{INT_MAX} + 1, std::int64_t{0xFFFFFFFF}}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(pbkdf2_hmac("sha256", salt, 4, salt, 4, bad, 32), ValueError);
    }
    EXPECT_THROW(pbkdf2_hmac("md5", salt, 4, salt, 4, 1, 32), KeyError);
}

TEST(KeybagParse, WalksBlocksCutsOverlongValuesAndConvertsFourByteValues) {
    Lines diag;
    // UUID of 4 bytes becomes an integer; 5-byte values stay bytes; the last block claims more
    // bytes than remain and gets what is left.
    const std::string blob = keybag_block("TYPE", keybag_u32(4)) + keybag_block("UUID", "abcd") +
                             keybag_block("WRAP", keybag_u32(1)) + keybag_block("SALT", "12345") +
                             keybag_block("ITER", keybag_u32(7)) + "DPSL" + keybag_u32(100) + "xyz";
    Keybag kb = parse(blob, diag.sink());
    EXPECT_EQ(diag.lines, std::vector<std::string>{"FAIL: keybag type > 3 : 4"});
    EXPECT_EQ(integer(*kb.type), 4u);
    EXPECT_EQ(integer(*kb.uuid), 0x61626364u);
    EXPECT_EQ(integer(*kb.wrap), 1u);
    ASSERT_EQ(kb.attrs.size(), 3u);
    EXPECT_EQ(kb.attrs[0].first, "SALT");
    EXPECT_EQ(str(std::get<SecretBytes>(kb.attrs[0].second)), "12345");
    EXPECT_EQ(integer(kb.attrs[1].second), 7u);
    EXPECT_EQ(kb.attrs[2].first, "DPSL");
    EXPECT_EQ(str(std::get<SecretBytes>(kb.attrs[2].second)), "xyz");

    // Fewer than 8 bytes: no block at all; a 3-byte tail after a whole block is ignored.
    Keybag empty = parse("TYPE\0\0");
    EXPECT_FALSE(empty.type.has_value());
    EXPECT_TRUE(empty.attrs.empty());
    EXPECT_THROW(empty.unlockWithPassphrase(secret("x")), KeyError);
    Keybag tail = parse(keybag_block("TYPE", keybag_u32(3)) + "abc", diag.sink());
    EXPECT_EQ(integer(*tail.type), 3u);
    EXPECT_EQ(diag.lines.size(), 1u);  // TYPE 3 writes nothing
}

TEST(KeybagParse, ClassKeysOpenOnLaterUuidsAndReplaceEqualClasses) {
    const std::string blob = keybag_block("UUID", std::string(16, 'u')) + keybag_block("WRAP", keybag_u32(0)) +
                             keybag_block("UUID", std::string(16, 'a')) + keybag_block("CLAS", keybag_u32(3)) +
                             keybag_block("WRAP", keybag_u32(2)) + keybag_block("UUID", std::string(16, 'b')) +
                             keybag_block("CLAS", keybag_u32(4)) + keybag_block("UUID", std::string(16, 'c')) +
                             keybag_block("CLAS", keybag_u32(3)) + keybag_block("KTYP", keybag_u32(9));
    Keybag kb = parse(blob);
    ASSERT_EQ(kb.classKeys.size(), 2u);
    EXPECT_EQ(integer(kb.classKeys[0].first), 3u);  // replaced in place, keeps its position
    EXPECT_EQ(str(std::get<SecretBytes>(kb.classKeys[0].second.at("UUID"))), std::string(16, 'c'));
    EXPECT_EQ(kb.classKeys[0].second.count("WRAP"), 0u);
    EXPECT_EQ(integer(kb.classKeys[1].first), 4u);
    EXPECT_EQ(integer(*kb.wrap), 0u);
}

TEST(KeybagParse, MalformedBlobsFail) {
    // A class-key tag with no class key open, a class key without CLAS, a TYPE that is no integer.
    EXPECT_THROW(parse(keybag_block("CLAS", keybag_u32(1))), Error);
    EXPECT_THROW(parse(keybag_block("WRAP", keybag_u32(1)) + keybag_block("WRAP", keybag_u32(2))), Error);
    EXPECT_THROW(parse(keybag_block("UUID", "x") + keybag_block("UUID", "y") + keybag_block("WPKY", "k")), KeyError);
    EXPECT_THROW(parse(keybag_block("TYPE", "toolong")), Error);
}

namespace {

// A keybag whose classes 1 and 2 are wrapped with the password key and class 3 is not.
struct SmallKeybag {
    std::string blob;
    std::string key1, key2;
};

SmallKeybag small_keybag(const std::string& password, std::uint32_t dpic = 3, std::uint32_t iter = 2) {
    SmallKeybag k;
    const std::string dpsl(20, 'd'), salt(20, 's');
    const std::string pkey = obrinth_test::crypto_pbkdf2("sha1", obrinth_test::crypto_pbkdf2("sha256", password, dpsl, dpic, 32), salt, iter, 32);
    k.key1 = std::string(32, '1');
    k.key2 = std::string(32, '2');
    k.blob = keybag_block("TYPE", keybag_u32(1)) + keybag_block("UUID", std::string(16, 'u')) +
             keybag_block("WRAP", keybag_u32(0)) + keybag_block("SALT", salt) + keybag_block("ITER", keybag_u32(iter)) +
             keybag_block("DPIC", keybag_u32(dpic)) + keybag_block("DPSL", dpsl) +
             keybag_block("UUID", std::string(16, 'a')) + keybag_block("CLAS", keybag_u32(1)) +
             keybag_block("WRAP", keybag_u32(3)) + keybag_block("WPKY", obrinth_test::rfc3394_wrap(pkey, k.key1)) +
             keybag_block("UUID", std::string(16, 'c')) + keybag_block("CLAS", keybag_u32(3)) +
             keybag_block("WRAP", keybag_u32(1)) + keybag_block("WPKY", std::string(40, 'g')) +
             keybag_block("UUID", std::string(16, 'b')) + keybag_block("CLAS", keybag_u32(2)) +
             keybag_block("WRAP", keybag_u32(2)) + keybag_block("WPKY", obrinth_test::rfc3394_wrap(pkey, k.key2));
    return k;
}

}  // namespace

TEST(KeybagUnlock, RightPasswordUnwrapsPassphraseClassesOnly) {
    SmallKeybag k = small_keybag("hunter2");
    Keybag kb = parse(k.blob);
    ASSERT_TRUE(kb.unlockWithPassphrase(secret("hunter2")));
    EXPECT_EQ(str(std::get<SecretBytes>(kb.classKey(1)->at("KEY"))), k.key1);
    EXPECT_EQ(str(std::get<SecretBytes>(kb.classKey(2)->at("KEY"))), k.key2);
    EXPECT_EQ(kb.classKey(3)->count("KEY"), 0u);  // device-wrapped class never tried

    const std::string file_key(32, 'f');
    const std::string wrapped = obrinth_test::rfc3394_wrap(k.key2, file_key);
    auto unwrapped = kb.unwrapKeyForClass(2, bytes(wrapped));
    ASSERT_TRUE(unwrapped.has_value());
    EXPECT_EQ(str(*unwrapped), file_key);
    EXPECT_FALSE(kb.unwrapKeyForClass(1, bytes(wrapped)).has_value());  // wrong class key fails the check

    for (std::size_t len : {std::size_t{39}, std::size_t{41}}) {
        try {
            kb.unwrapKeyForClass(2, Bytes(len, 0));
            ADD_FAILURE() << "no error for length " << len;
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), "Invalid key length");
        }
    }
    EXPECT_THROW(kb.unwrapKeyForClass(9, Bytes(39, 0)), KeyError);  // look-up before the length test
    EXPECT_THROW(kb.unwrapKeyForClass(3, bytes(wrapped)), KeyError);  // class without KEY
}

TEST(KeybagUnlock, WrongPasswordAndBadParameters) {
    SmallKeybag k = small_keybag("hunter2");
    Keybag kb = parse(k.blob);
    EXPECT_THROW(kb.unwrapKeyForClass(1, Bytes(40, 0)), KeyError);  // locked
    EXPECT_FALSE(kb.unlockWithPassphrase(secret("hunter3")));
    EXPECT_EQ(kb.classKey(1)->count("KEY"), 0u);

    // Iteration counts of 0 or beyond int are refused, not handed to the derivation.
    for (std::uint32_t dpic : {0u, 0x80000000u}) {
        std::string blob = keybag_block("SALT", std::string(20, 's')) + keybag_block("ITER", keybag_u32(1)) +
                           keybag_block("DPIC", keybag_u32(dpic)) + keybag_block("DPSL", std::string(20, 'd'));
        Keybag bad = parse(blob);
        EXPECT_THROW(bad.unlockWithPassphrase(secret("x")), ValueError);
    }
    // Without class keys any password unlocks.
    Keybag none = parse(keybag_block("SALT", std::string(20, 's')) + keybag_block("ITER", keybag_u32(1)) +
                        keybag_block("DPIC", keybag_u32(1)) + keybag_block("DPSL", std::string(20, 'd')));
    EXPECT_TRUE(none.unlockWithPassphrase(secret("anything")));
    // A class key with WPKY but no WRAP fails the unlock.
    Keybag nowrap = parse(keybag_block("SALT", std::string(20, 's')) + keybag_block("ITER", keybag_u32(1)) +
                          keybag_block("DPIC", keybag_u32(1)) + keybag_block("DPSL", std::string(20, 'd')) +
                          keybag_block("UUID", "u") + keybag_block("UUID", "v") + keybag_block("CLAS", keybag_u32(1)) +
                          keybag_block("WPKY", std::string(40, 'w')));
    EXPECT_THROW(nowrap.unlockWithPassphrase(secret("x")), KeyError);
}
