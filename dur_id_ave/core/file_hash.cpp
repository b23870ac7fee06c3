/*
 * Computes hexadecimal digests of files and of byte streams with OpenSSL. Files are read in pieces
 * of kChunk bytes: a single digest, or a file below kParallelFrom, runs in a plain loop on the
 * calling thread, while two digests of a larger file go through a ring of buffers with a thread
 * for each. Results are taken with hex() after the last byte went in, because that call ends a
 * digest. A failure while digesting in a worker is rethrown on the calling thread.
 */
#include "dur_id_ave/core/file_hash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <openssl/evp.h>

namespace dur_id_ave {

namespace {

constexpr std::size_t kChunk = std::size_t{1} << 20;
// Below this size starting threads costs more than it saves.
constexpr std::uintmax_t kParallelFrom = std::uintmax_t{4} << 20;
// Limits how far the reader may run ahead of the slower digest; 8 buffers of 1 MiB take 8 MiB.
constexpr std::size_t kSlots = 8;

class Digest {
public:
    explicit Digest(const std::string& name) {
        md_ = EVP_MD_fetch(nullptr, name.c_str(), nullptr);
        if (!md_) throw std::invalid_argument("unsupported hash type " + name);
        ctx_ = EVP_MD_CTX_new();
        if (!ctx_ || EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) {
            // The destructor does not run for an object whose constructor throws, so what was
            // obtained is released by hand.
            cleanup();
            throw std::runtime_error("cannot start the " + name + " digest");
        }
    }
    ~Digest() { cleanup(); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const char* data, std::size_t len) {
        if (len > 0 && EVP_DigestUpdate(ctx_, data, len) != 1) throw std::runtime_error("digest update failed");
    }

    // Ends the digest: neither update nor hex may follow on the same object.
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx_, out, &len) != 1) throw std::runtime_error("digest final failed");
        static const char digits[] = "0123456789abcdef";
        std::string text;
        text.reserve(len * 2);
        for (unsigned int i = 0; i < len; ++i) {
            text.push_back(digits[out[i] >> 4]);
            text.push_back(digits[out[i] & 0x0f]);
        }
        return text;
    }

private:
    void cleanup() {
        if (ctx_) EVP_MD_CTX_free(ctx_);
        if (md_) EVP_MD_free(md_);
        ctx_ = nullptr;
        md_ = nullptr;
    }
    EVP_MD* md_ = nullptr;
    EVP_MD_CTX* ctx_ = nullptr;
};

class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path) : path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) fail("cannot open file");
        struct stat st{};
        // Anything but a regular file keeps size 0, which sends a pipe through the sequential
        // loop. The size only picks the path; the reported one is counted from the bytes read.
        if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uintmax_t>(st.st_size);
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    ~InputFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::uintmax_t size() const { return size_; }

    // Fills `buf` up to `cap` bytes; fewer only at the end of the file, 0 at its end.
    std::size_t read_full(char* buf, std::size_t cap) {
        std::size_t got = 0;
        while (got < cap) {
            ssize_t n = ::read(fd_, buf + got, cap - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail("cannot read file");
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

private:
    // Takes errno as it stands, so it must be called before any other call can change it.
    [[noreturn]] void fail(const char* what) const {
        throw std::filesystem::filesystem_error(what, path_, std::error_code(errno, std::generic_category()));
    }
    std::filesystem::path path_;
    int fd_ = -1;
    std::uintmax_t size_ = 0;
};

std::uintmax_t digest_sequentially(InputFile& file, Digest& a, Digest* b) {
    auto buf = std::make_unique<char[]>(kChunk);
    std::uintmax_t total = 0;
    for (;;) {
        std::size_t n = file.read_full(buf.get(), kChunk);
        if (n == 0) break;
        a.update(buf.get(), n);
        if (b) b->update(buf.get(), n);
        total += n;
    }
    return total;
}

// The calling thread reads the file into a ring of buffers; each digest runs on a thread of its
// own over the same buffers, and a buffer is refilled once both digests have taken it.
class TwoDigestPipeline {
public:
    TwoDigestPipeline(InputFile& file, Digest& first, Digest& second) : file_(file), digests_{&first, &second} {
        for (auto& slot : slots_) slot = std::make_unique<char[]>(kChunk);
    }

    // Good for one run, since the counters are not reset. Both workers are joined before an error
    // is rethrown, because they use this object's buffers; after the joins error_ and total_ can
    // be read without the mutex.
    std::uintmax_t run() {
        std::array<std::thread, 2> workers;
        for (std::size_t i = 0; i < 2; ++i) workers[i] = std::thread([this, i] { consume(i); });
        try {
            produce();
        } catch (...) {
            abort(std::current_exception());
        }
        for (auto& w : workers) w.join();
        if (error_) std::rethrow_exception(error_);
        return total_;
    }

private:
    void produce() {
        for (;;) {
            std::size_t slot;
            {
                std::unique_lock lock(mutex_);
                space_cv_.wait(lock, [&] {
                    // The ring is full when the slower digest is 8 chunks behind: with 8 produced
                    // and 8 and 0 consumed, 8 - 0 is not below kSlots, so the reader waits.
                    return aborted_ || produced_ - std::min(consumed_[0], consumed_[1]) < kSlots;
                });
                if (aborted_) return;
                slot = static_cast<std::size_t>(produced_ % kSlots);
            }
            // Read without the mutex so that the workers go on meanwhile. They do not touch this
            // slot until produced_ counts it.
            std::size_t n = file_.read_full(slots_[slot].get(), kChunk);
            std::lock_guard lock(mutex_);
            if (n == 0) {
                finished_ = true;
                data_cv_.notify_all();
                return;
            }
            lengths_[slot] = n;
            total_ += n;
            ++produced_;
            data_cv_.notify_all();
        }
    }

    void consume(std::size_t which) {
        try {
            std::uint64_t next = 0;
            for (;;) {
                std::size_t slot;
                std::size_t len;
                {
                    std::unique_lock lock(mutex_);
                    // A worker also wakes at the end of the file, but drains the chunks left
                    // before it returns.
                    data_cv_.wait(lock, [&] { return aborted_ || finished_ || produced_ > next; });
                    if (aborted_) return;
                    if (produced_ == next) return;  // finished and all taken
                    slot = static_cast<std::size_t>(next % kSlots);
                    len = lengths_[slot];
                }
                // Runs without the mutex, side by side with the other digest. The buffer is not
                // refilled meanwhile because consumed_ is raised only afterwards.
                digests_[which]->update(slots_[slot].get(), len);
                std::lock_guard lock(mutex_);
                consumed_[which] = ++next;
                // Only the reader waits on space_cv_, so one wake-up is enough; data_cv_ has two
                // waiters and needs notify_all.
                space_cv_.notify_one();
            }
        } catch (...) {
            // An exception leaving a thread's function would end the program; it is kept for run
            // to rethrow instead.
            abort(std::current_exception());
        }
    }

    void abort(std::exception_ptr e) {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = e;
        aborted_ = true;
        data_cv_.notify_all();
        space_cv_.notify_all();
    }

    InputFile& file_;
    std::array<Digest*, 2> digests_;
    std::array<std::unique_ptr<char[]>, kSlots> slots_;
    std::array<std::size_t, kSlots> lengths_{};

    std::mutex mutex_;
    std::condition_variable data_cv_;
    std::condition_variable space_cv_;
    // Chunks counted from the start and not wrapped; the slot is the count modulo kSlots, so chunk
    // 9, counting from 0, uses slot 1. While the workers run, the mutex guards the counters and
    // the flags below.
    std::uint64_t produced_ = 0;
    std::array<std::uint64_t, 2> consumed_{};
    std::uintmax_t total_ = 0;
    bool finished_ = false;
    bool aborted_ = false;
    std::exception_ptr error_;
};

}  // namespace

std::string compute_file_hash(const std::filesystem::path& file_path, const std::string& algorithm) {
    // Built before the file is opened, so an unknown algorithm is reported even when the file is
    // missing.
    Digest digest(algorithm);
    InputFile file(file_path);
    digest_sequentially(file, digest, nullptr);
    return digest.hex();
}

FileDigests compute_file_hashes(const std::filesystem::path& file_path) {
    Digest sha256("sha256");
    Digest md5("md5");
    InputFile file(file_path);
    const std::uintmax_t size = file.size() >= kParallelFrom ? TwoDigestPipeline(file, sha256, md5).run()
                                                             : digest_sequentially(file, sha256, &md5);
    return {sha256.hex(), md5.hex(), size};
}

struct StreamingDigests::Impl {
    Digest sha256{"sha256"};
    Digest md5{"md5"};
    std::uintmax_t size = 0;
};

StreamingDigests::StreamingDigests() : impl_(std::make_unique<Impl>()) {}
StreamingDigests::~StreamingDigests() = default;

void StreamingDigests::update(const char* data, std::size_t len) {
    impl_->sha256.update(data, len);
    impl_->md5.update(data, len);
    // Counted after both updates, so a failed one leaves the size unchanged.
    impl_->size += len;
}

FileDigests StreamingDigests::finish() { return {impl_->sha256.hex(), impl_->md5.hex(), impl_->size}; }

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    return obrinth_platform::identify_named_file(path);
}

}  // namespace dur_id_ave
