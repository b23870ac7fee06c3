#include "backup_crypto/data_protection.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <tuple>

namespace backup_crypto {

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const EVP_CIPHER* aes_cipher(std::size_t key_size, bool cbc) {
    switch (key_size) {
        case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
        case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
        case 32: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
        default: throw ValueError("Invalid AES key length");
    }
}

std::uint32_t read_be32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

std::uint32_t as_integer(const KeybagValue& value, const char* what) {
    if (const auto* v = std::get_if<std::uint32_t>(&value)) return *v;
    throw Error(std::string("keybag value is not an integer: ") + what);
}

const SecretBytes& as_bytes(const KeybagValue& value, const char* what) {
    if (const auto* v = std::get_if<SecretBytes>(&value)) return *v;
    throw Error(std::string("keybag value is not bytes: ") + what);
}

bool is_class_key_tag(const std::string& tag) {
    return tag == "CLAS" || tag == "WRAP" || tag == "WPKY" || tag == "KTYP" || tag == "PBKY";
}

}  // namespace

std::uint64_t _unpack64bit(const std::uint8_t* bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | bytes[i];
    return v;
}

void _pack64bit(std::uint64_t value, std::uint8_t* out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xff);
        value >>= 8;
    }
}

std::vector<std::pair<std::string, Bytes>> _loopTLVBlocks(const std::uint8_t* blob, std::size_t size) {
    std::vector<std::pair<std::string, Bytes>> blocks;
    std::size_t i = 0;
    while (i + 8 <= size) {
        std::string tag(reinterpret_cast<const char*>(blob + i), 4);
        std::uint64_t length = read_be32(blob + i + 4);
        std::size_t start = i + 8;
        const bool cut = length > size - start;
        std::size_t end = cut ? size : start + static_cast<std::size_t>(length);
        blocks.emplace_back(std::move(tag), Bytes(blob + start, blob + end));
        if (cut) break;
        i = end;
    }
    return blocks;
}

Keybag::Keybag(const Bytes& data, DiagnosticSink diagnostics) : Keybag(data.data(), data.size(), std::move(diagnostics)) {}

Keybag::Keybag(const std::uint8_t* data, std::size_t size, DiagnosticSink diagnostics)
    : diagnostics_(std::move(diagnostics)) {
    parseBinaryBlob(data, size);
}

void Keybag::fileClassKey(ClassKey&& class_key) {
    auto clas = class_key.find("CLAS");
    if (clas == class_key.end()) throw KeyError("CLAS");
    for (auto& entry : classKeys) {
        if (entry.first == clas->second) {
            entry.second = std::move(class_key);
            return;
        }
    }
    classKeys.emplace_back(std::piecewise_construct, std::forward_as_tuple(clas->second), std::forward_as_tuple());
    classKeys.back().second = std::move(class_key);
}

void Keybag::parseBinaryBlob(const std::uint8_t* data, std::size_t size) {
    std::optional<ClassKey> current;
    for (auto& block : _loopTLVBlocks(data, size)) {
        const std::string& tag = block.first;
        Bytes& raw = block.second;
        KeybagValue value = raw.size() == 4 ? KeybagValue(read_be32(raw.data())) : KeybagValue(to_secret(raw.data(), raw.size()));
        cleanse(raw.data(), raw.size());
        if (tag == "TYPE") {
            type = value;
            std::uint32_t t = as_integer(value, "TYPE");
            if (t > 3) emit(diagnostics_, "FAIL: keybag type > 3 : " + std::to_string(t));
        } else if (tag == "UUID" && !uuid) {
            uuid = std::move(value);
        } else if (tag == "WRAP" && !wrap) {
            wrap = std::move(value);
        } else if (tag == "UUID") {
            if (current) fileClassKey(std::move(*current));
            current = ClassKey{{"UUID", std::move(value)}};
        } else if (is_class_key_tag(tag)) {
            if (!current) throw Error("keybag: " + tag + " block before the first class key");
            (*current)[tag] = std::move(value);
        } else {
            auto it = std::find_if(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == tag; });
            if (it != attrs.end())
                it->second = std::move(value);
            else
                attrs.emplace_back(tag, std::move(value));
        }
    }
    if (current) fileClassKey(std::move(*current));
}

const KeybagValue* Keybag::attr(const std::string& tag) const {
    for (const auto& a : attrs)
        if (a.first == tag) return &a.second;
    return nullptr;
}

const ClassKey* Keybag::classKey(std::int64_t protection_class) const {
    if (protection_class < 0 || protection_class > static_cast<std::int64_t>(UINT32_MAX)) return nullptr;
    const auto number = static_cast<std::uint32_t>(protection_class);
    for (const auto& entry : classKeys) {
        const auto* v = std::get_if<std::uint32_t>(&entry.first);
        if (v && *v == number) return &entry.second;
    }
    return nullptr;
}

bool Keybag::unlockWithPassphrase(const SecretBytes& passphrase) {
    for (const char* tag : {"DPSL", "DPIC", "SALT", "ITER"})
        if (!attr(tag)) throw KeyError(tag);
    const SecretBytes& dpsl = as_bytes(*attr("DPSL"), "DPSL");
    const SecretBytes& salt = as_bytes(*attr("SALT"), "SALT");
    std::uint32_t dpic = as_integer(*attr("DPIC"), "DPIC");
    std::uint32_t iter = as_integer(*attr("ITER"), "ITER");

    SecretBytes round1 = pbkdf2_hmac("sha256", passphrase.data(), passphrase.size(), dpsl.data(), dpsl.size(), dpic, 32);
    SecretBytes passphrase_key = pbkdf2_hmac("sha1", round1.data(), round1.size(), salt.data(), salt.size(), iter, 32);

    for (auto& [number, class_key] : classKeys) {
        auto wpky = class_key.find("WPKY");
        if (wpky == class_key.end()) continue;
        auto wrap_it = class_key.find("WRAP");
        if (wrap_it == class_key.end()) throw KeyError("WRAP");
        if ((as_integer(wrap_it->second, "WRAP") & WRAP_PASSPHRASE) == 0) continue;
        const SecretBytes& wrapped = as_bytes(wpky->second, "WPKY");
        std::optional<SecretBytes> key = _AESUnwrap(passphrase_key, wrapped.data(), wrapped.size());
        if (!key || key->empty()) return false;
        class_key["KEY"] = std::move(*key);
    }
    return true;
}

std::optional<SecretBytes> Keybag::unwrapKeyForClass(std::int64_t protection_class, const Bytes& persistent_key) const {
    const ClassKey* class_key = classKey(protection_class);
    if (!class_key) throw KeyError("protection class " + std::to_string(protection_class) + " not in keybag");
    auto key = class_key->find("KEY");
    if (key == class_key->end()) throw KeyError("KEY");
    if (persistent_key.size() != 40) throw Error("Invalid key length");
    return _AESUnwrap(as_bytes(key->second, "KEY"), persistent_key.data(), persistent_key.size());
}

SecretBytes pbkdf2_hmac(const std::string& hash_name, const std::uint8_t* password, std::size_t password_size,
                        const std::uint8_t* salt, std::size_t salt_size, std::int64_t iterations, std::size_t dklen) {
    const EVP_MD* md = nullptr;
    if (hash_name == "sha1")
        md = EVP_sha1();
    else if (hash_name == "sha256")
        md = EVP_sha256();
    else
        throw KeyError(hash_name);
    if (iterations < 1 || iterations > INT_MAX) throw ValueError("Invalid PBKDF2 iteration count");
    if (password_size > INT_MAX || salt_size > INT_MAX || dklen == 0 || dklen > INT_MAX)
        throw ValueError("Invalid PBKDF2 parameters");
    SecretBytes out(dklen);
    static const char empty = 0;
    const char* pass = password_size ? reinterpret_cast<const char*>(password) : &empty;
    static const unsigned char empty_salt = 0;
    const unsigned char* s = salt_size ? salt : &empty_salt;
    if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(password_size), s, static_cast<int>(salt_size),
                          static_cast<int>(iterations), md, static_cast<int>(dklen), out.data()) != 1)
        throw Error("PBKDF2 failed");
    return out;
}

std::optional<SecretBytes> _AESUnwrap(const SecretBytes& kek, const std::uint8_t* wrapped, std::size_t size) {
    if (size < 8) throw OutOfRangeError("wrapped key shorter than one 64-bit word");
    const EVP_CIPHER* cipher = aes_cipher(kek.size(), false);
    const std::size_t m = size / 8;
    const std::size_t n = m - 1;
    std::uint64_t a = _unpack64bit(wrapped);
    SecretBytes r(8 * n);
    std::memcpy(r.data(), wrapped + 8, 8 * n);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, kek.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throw Error("AES initialisation failed");
    std::uint8_t block[16];
    std::uint8_t out[32];
    for (int j = 5; j >= 0; --j) {
        for (std::size_t i = n; i >= 1; --i) {
            std::uint64_t t = static_cast<std::uint64_t>(n) * static_cast<std::uint64_t>(j) + i;
            _pack64bit(a ^ t, block);
            std::memcpy(block + 8, r.data() + 8 * (i - 1), 8);
            int len = 0;
            if (EVP_DecryptUpdate(ctx.get(), out, &len, block, 16) != 1 || len != 16) {
                cleanse(block, sizeof block);
                cleanse(out, sizeof out);
                throw Error("AES decryption failed");
            }
            a = _unpack64bit(out);
            std::memcpy(r.data() + 8 * (i - 1), out + 8, 8);
        }
    }
    cleanse(block, sizeof block);
    cleanse(out, sizeof out);
    if (a != 0xA6A6A6A6A6A6A6A6ULL) return std::nullopt;
    return r;
}

Bytes AESdecryptCBC(const std::uint8_t* data, std::size_t size, const SecretBytes& key, const std::uint8_t* iv,
                    const DiagnosticSink& diagnostics) {
    if (size % 16 != 0) {
        emit(diagnostics, "WARN: AESdecryptCBC: data length not /16, truncating");
        size -= size % 16;
    }
    const EVP_CIPHER* cipher = aes_cipher(key.size(), true);
    static const std::uint8_t zero_iv[16] = {};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), iv ? iv : zero_iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throw Error("AES initialisation failed");
    Bytes out(size + 16);
    std::size_t produced = 0;
    constexpr std::size_t piece = std::size_t{1} << 30;
    for (std::size_t offset = 0; offset < size; offset += piece) {
        std::size_t len = std::min(piece, size - offset);
        int outl = 0;
        if (EVP_DecryptUpdate(ctx.get(), out.data() + produced, &outl, data + offset, static_cast<int>(len)) != 1)
            throw Error("AES decryption failed");
        produced += static_cast<std::size_t>(outl);
    }
    int outl = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + produced, &outl) != 1) throw Error("AES decryption failed");
    produced += static_cast<std::size_t>(outl);
    out.resize(produced);
    return out;
}

Bytes AESdecryptCBC(const Bytes& data, const SecretBytes& key, const std::uint8_t* iv, const DiagnosticSink& diagnostics) {
    return AESdecryptCBC(data.data(), data.size(), key, iv, diagnostics);
}

Bytes removePadding(Bytes data, std::size_t blocksize) {
    if (data.empty()) throw OutOfRangeError("removePadding: empty data");
    std::size_t n = data.back();
    if (n == 0 || n > blocksize || n > data.size()) throw Error("Invalid CBC padding");
    data.resize(data.size() - n);
    return data;
}

}  // namespace backup_crypto
