// Feeds arbitrary bytes to the keybag parser (first byte even) or to the file-record reader
// (first byte odd). Parsed keybags with tiny iteration counts are also unlocked and used.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "backup_crypto/data_protection.hpp"
#include "backup_crypto/utils.hpp"

namespace {

bool cheap_count(const backup_crypto::KeybagValue* v) {
    const auto* n = v ? std::get_if<std::uint32_t>(v) : nullptr;
    return n && *n <= 16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool keybag = (data[0] & 1) == 0;
    ++data;
    --size;
    if (keybag) {
        try {
            backup_crypto::Keybag kb(data, size, nullptr);
            if (cheap_count(kb.attr("DPIC")) && cheap_count(kb.attr("ITER"))) {
                if (kb.unlockWithPassphrase(backup_crypto::to_secret("password"))) {
                    for (const auto& entry : kb.classKeys) {
                        if (const auto* clas = std::get_if<std::uint32_t>(&entry.first)) {
                            try {
                                (void)kb.unwrapKeyForClass(*clas, backup_crypto::Bytes(40, 0x5a));
                            } catch (const backup_crypto::Error&) {
                            }
                        }
                    }
                }
            }
        } catch (const backup_crypto::Error&) {
        }
    } else {
        try {
            backup_crypto::FilePlist record(data, size);
            (void)record.filesize;
        } catch (const backup_crypto::Error&) {
        }
    }
    return 0;
}
