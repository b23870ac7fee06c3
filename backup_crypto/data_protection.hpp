#pragma once

// The keybag of an encrypted backup, the unlocking of its class keys with the backup password,
// the unwrapping of per-file keys, and whole-buffer AES-CBC decryption.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "backup_crypto/utils.hpp"

namespace backup_crypto {

// A keybag value: four-byte values are read as big-endian integers, all others stay bytes.
using KeybagValue = std::variant<std::uint32_t, SecretBytes>;
// One protection class: tag -> value ("UUID", "CLAS", "WRAP", "WPKY", "KTYP", "PBKY", "KEY").
using ClassKey = std::map<std::string, KeybagValue>;

inline constexpr std::uint32_t WRAP_PASSPHRASE = 2;

class Keybag {
public:
    explicit Keybag(const Bytes& data, DiagnosticSink diagnostics = stdout_sink());
    Keybag(const std::uint8_t* data, std::size_t size, DiagnosticSink diagnostics = stdout_sink());

    void parseBinaryBlob(const std::uint8_t* data, std::size_t size);
    bool unlockWithPassphrase(const SecretBytes& passphrase);
    // The unwrapped key, or none when the integrity check of the unwrap fails.
    std::optional<SecretBytes> unwrapKeyForClass(std::int64_t protection_class, const Bytes& persistent_key) const;

    std::optional<KeybagValue> type;
    std::optional<KeybagValue> uuid;
    std::optional<KeybagValue> wrap;
    std::optional<KeybagValue> deviceKey;
    // In order of first appearance.
    std::vector<std::pair<std::string, KeybagValue>> attrs;
    // In order of first insertion; a class key with a known class number replaces the old one in place.
    std::vector<std::pair<KeybagValue, ClassKey>> classKeys;
    std::optional<KeybagValue> KeyBagKeys;

    const KeybagValue* attr(const std::string& tag) const;
    const ClassKey* classKey(std::int64_t protection_class) const;

private:
    void fileClassKey(ClassKey&& class_key);
    DiagnosticSink diagnostics_;
};

// PBKDF2 (RFC 8018) with HMAC over "sha1" or "sha256" (HASH_FNS). An iteration count of 0 or above
// what the derivation accepts is a ValueError; another hash name is a KeyError.
SecretBytes pbkdf2_hmac(const std::string& hash_name, const std::uint8_t* password, std::size_t password_size,
                        const std::uint8_t* salt, std::size_t salt_size, std::int64_t iterations, std::size_t dklen);

// RFC 3394 key unwrap with the default initial value; none when the integrity check fails.
std::optional<SecretBytes> _AESUnwrap(const SecretBytes& kek, const std::uint8_t* wrapped, std::size_t size);

// Yields the (tag, raw value) pairs of a keybag blob in order.
std::vector<std::pair<std::string, Bytes>> _loopTLVBlocks(const std::uint8_t* blob, std::size_t size);

std::uint64_t _unpack64bit(const std::uint8_t* bytes);
void _pack64bit(std::uint64_t value, std::uint8_t* out);

// AES-CBC decryption of a whole buffer, padding kept. A length that is not a multiple of 16 is
// cut down after a warning line.
Bytes AESdecryptCBC(const std::uint8_t* data, std::size_t size, const SecretBytes& key,
                    const std::uint8_t* iv = nullptr, const DiagnosticSink& diagnostics = stdout_sink());
Bytes AESdecryptCBC(const Bytes& data, const SecretBytes& key, const std::uint8_t* iv = nullptr,
                    const DiagnosticSink& diagnostics = stdout_sink());

// Removes CBC padding; "Invalid CBC padding" when the last byte is no valid count.
Bytes removePadding(Bytes data, std::size_t blocksize = 16);

}  // namespace backup_crypto
