#include "backup_crypto/utils.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <system_error>

#include "platform/temp_files.hpp"

namespace backup_crypto {

void cleanse(void* p, std::size_t n) noexcept {
    if (p && n) OPENSSL_cleanse(p, n);
}

SecretBytes to_secret(const std::uint8_t* data, std::size_t size) { return SecretBytes(data, data + size); }

SecretBytes to_secret(const std::string& text) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    return SecretBytes(p, p + text.size());
}

DiagnosticSink stdout_sink() {
    return [](const std::string& line) { std::cout << line << std::endl; };
}

void emit(const DiagnosticSink& sink, const std::string& line) {
    if (sink) sink(line);
}

std::string temp_sibling_template(const std::filesystem::path& path) {
    std::string name = ".";
    name += path.filename().string();
    name += ".part-XXXXXX";
    return (path.parent_path() / name).string();
}

bool is_valid_file_id(const std::string& file_id) {
    if (file_id.size() != 40) return false;
    for (char c : file_id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {

plist_t dict_item(plist_t dict, const char* key) {
    if (plist_get_node_type(dict) != PLIST_DICT) throw KeyError(key);
    plist_t item = plist_dict_get_item(dict, key);
    if (!item) throw KeyError(key);
    return item;
}

plist_t object_at_uid(plist_t objects, plist_t uid_node, const char* what) {
    if (plist_get_node_type(uid_node) != PLIST_UID) throw Error(std::string("file record: ") + what + " is no UID reference");
    std::uint64_t index = 0;
    plist_get_uid_val(uid_node, &index);
    if (index >= plist_array_get_size(objects)) throw OutOfRangeError(std::string("file record: ") + what + " out of range");
    return plist_array_get_item(objects, static_cast<std::uint32_t>(index));
}

std::int64_t integer_value(plist_t node, const char* what) {
    switch (plist_get_node_type(node)) {
        case PLIST_UINT: {
            std::uint64_t v = 0;
            plist_get_uint_val(node, &v);
            return static_cast<std::int64_t>(v);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            if (!(d > -9.2e18 && d < 9.2e18)) throw ValueError(std::string("file record: ") + what + " out of range");
            return static_cast<std::int64_t>(d);
        }
        default: throw ValueError(std::string("file record: ") + what + " is not a number");
    }
}

struct PlistFree {
    void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

}  // namespace

FilePlist::FilePlist(const Bytes& bplist_bytes) : FilePlist(bplist_bytes.data(), bplist_bytes.size()) {}

FilePlist::FilePlist(const std::uint8_t* bytes, std::size_t size) {
    if (size > UINT32_MAX) throw ValueError("file record too large");
    plist_t root_node = nullptr;
    plist_from_bin(reinterpret_cast<const char*>(bytes), static_cast<std::uint32_t>(size), &root_node);
    if (!root_node) throw ValueError("file record is not a binary property list");
    plist = std::shared_ptr<void>(root_node, PlistFree{});

    plist_t objects = dict_item(root_node, "$objects");
    plist_t top = dict_item(root_node, "$top");
    if (plist_get_node_type(objects) != PLIST_ARRAY) throw ValueError("file record: $objects is no array");
    plist_t root = object_at_uid(objects, dict_item(top, "root"), "root");
    if (plist_get_node_type(root) != PLIST_DICT) throw ValueError("file record: root object is no dictionary");
    data = root;

    if (plist_t lm = plist_dict_get_item(root, "LastModified")) mtime = integer_value(lm, "LastModified");
    filesize = integer_value(dict_item(root, "Size"), "Size");
    protection_class = integer_value(dict_item(root, "ProtectionClass"), "ProtectionClass");
    if (plist_t ek = plist_dict_get_item(root, "EncryptionKey")) {
        plist_t key_object = object_at_uid(objects, ek, "EncryptionKey");
        plist_t ns_data = dict_item(key_object, "NS.data");
        if (plist_get_node_type(ns_data) != PLIST_DATA) throw ValueError("file record: NS.data is no data");
        std::uint64_t len = 0;
        const char* ptr = plist_get_data_ptr(ns_data, &len);
        Bytes key;
        if (ptr && len > 4) key.assign(reinterpret_cast<const std::uint8_t*>(ptr) + 4, reinterpret_cast<const std::uint8_t*>(ptr) + len);
        encryption_key = std::move(key);
    }
}

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};

[[noreturn]] void throw_open_error(const std::filesystem::path& path) {
    int err = errno;
    std::string message = std::string(std::strerror(err)) + ": '" + path.string() + "'";
    if (err == ENOENT) throw NotFoundError(message);
    throw Error(message);
}

// A temporary output file beside its final name, removed unless committed.
class PendingOutput {
public:
    explicit PendingOutput(const std::filesystem::path& final_path) : final_(final_path) {
        std::string tmpl = temp_sibling_template(final_path);
        int fd = ::mkstemp(tmpl.data());  // created with owner-only permissions
        if (fd < 0) throw_open_error(final_path);
        temp_ = tmpl;
        // Decrypted bytes: an interrupted program removes them on its way out.
        stop_removes_ = std::make_unique<obrinth_platform::TempNameGuard>(temp_);
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            const int err = errno;
            ::close(fd);
            std::error_code ec;
            std::filesystem::remove(temp_, ec);
            throw Error("cannot open output file '" + temp_.string() + "': " + std::strerror(err));
        }
    }
    ~PendingOutput() {
        if (file_) std::fclose(file_);
        if (!committed_) {
            std::error_code ec;
            std::filesystem::remove(temp_, ec);
        }
    }
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    void write(const std::uint8_t* data, std::size_t size) {
        if (size && std::fwrite(data, 1, size, file_) != size) write_failed();
    }
    void commit(std::optional<std::int64_t> mtime) {
        if (std::fflush(file_) != 0) write_failed();
        if (mtime && *mtime != 0) {
            struct timespec times[2];
            times[0].tv_sec = static_cast<time_t>(*mtime);
            times[0].tv_nsec = 0;
            times[1] = times[0];
            ::futimens(::fileno(file_), times);
        }
        std::FILE* f = file_;
        file_ = nullptr;
        if (std::fclose(f) != 0) write_failed();
        std::filesystem::rename(temp_, final_);
        committed_ = true;
    }

private:
    // A full disk and a file-size limit look alike to the user unless the reason is given.
    [[noreturn]] void write_failed() const {
        throw Error("write failed: '" + final_.string() + "': " + std::strerror(errno));
    }

    std::filesystem::path final_;
    std::filesystem::path temp_;
    std::FILE* file_ = nullptr;
    bool committed_ = false;
    std::unique_ptr<obrinth_platform::TempNameGuard> stop_removes_;
};

}  // namespace

void aes_decrypt_chunked(const std::filesystem::path& in_filename, const FilePlist& file_plist, const SecretBytes& key,
                         const std::filesystem::path& out_filepath, const DiagnosticSink& diagnostics) {
    const EVP_CIPHER* cipher = nullptr;
    switch (key.size()) {
        case 16: cipher = EVP_aes_128_cbc(); break;
        case 24: cipher = EVP_aes_192_cbc(); break;
        case 32: cipher = EVP_aes_256_cbc(); break;
        default: throw ValueError("Invalid AES key length");
    }
    static const std::uint8_t zero_iv[16] = {};
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), zero_iv) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        throw Error("AES initialisation failed");

    if (out_filepath.has_parent_path()) std::filesystem::create_directories(out_filepath.parent_path());

    // Never through a link, and never a FIFO (whose open would wait for a writer) or a device.
    const int fd = ::open(in_filename.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw_open_error(in_filename);
    std::unique_ptr<std::FILE, FileCloser> in(::fdopen(fd, "rb"));
    if (!in) {
        ::close(fd);
        throw_open_error(in_filename);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error("cannot read '" + in_filename.string() + "'");
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file: '" + in_filename.string() + "'");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    const std::uint64_t enc_size = static_cast<std::uint64_t>(st.st_size);
    if (enc_size % _CBC_BLOCK_SIZE != 0) throw ValueError("AES decrypt: data length not /16!");

    PendingOutput out(out_filepath);
    Bytes encrypted(_CHUNK_SIZE);
    Bytes decrypted(_CHUNK_SIZE + _CBC_BLOCK_SIZE);
    std::uint64_t position = 0;
    std::uint64_t written = 0;
    for (;;) {
        std::size_t got = std::fread(encrypted.data(), 1, _CHUNK_SIZE, in.get());
        if (got == 0) {
            if (std::ferror(in.get())) throw Error("read failed: '" + in_filename.string() + "'");
            break;
        }
        position += got;
        if (got % _CBC_BLOCK_SIZE != 0) throw ValueError("AES decrypt: data length not /16!");  // file changed under us
        int outl = 0;
        if (EVP_DecryptUpdate(ctx.get(), decrypted.data(), &outl, encrypted.data(), static_cast<int>(got)) != 1)
            throw Error("AES decryption failed");
        std::size_t len = static_cast<std::size_t>(outl);
        if (position == enc_size) {
            std::size_t n = len ? decrypted[len - 1] : 0;
            if (n == 0 || n > _CBC_BLOCK_SIZE || n > len) throw ValueError("AES decrypt: invalid CBC padding");
            len -= n;
        }
        out.write(decrypted.data(), len);
        written += len;
    }
    if (written != static_cast<std::uint64_t>(file_plist.filesize))
        emit(diagnostics, "WARN: decrypted " + std::to_string(written) + " bytes of '" + out_filepath.string() +
                              "', expected " + std::to_string(file_plist.filesize) + " bytes!");
    out.commit(file_plist.mtime);
}

}  // namespace backup_crypto
