/*
 * Turns log records into text lines, appends them to a size-limited file and switches for good to
 * another stream once the file fails. Each record goes through sink_it_, which formats it, rotates
 * if needed, writes and flushes, and on failure sends the same line to the fallback stream. The
 * spdlog base class holds mutex_ around sink_it_ and flush_, so the private helpers take no lock
 * themselves, and locking there would deadlock.
 */
#include "dur_id_ave/core/log_sink.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace dur_id_ave {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" plus a line break is 3
// bytes but counts as 2.
std::uint64_t code_points(std::string_view text) {
    std::uint64_t n = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::filesystem::path backup_path(const std::filesystem::path& path, int n) {
    std::filesystem::path p = path;
    // += appends to the file name itself, giving "app.log.1"; the / operator would make a path
    // inside a folder.
    p += "." + std::to_string(n);
    return p;
}

}  // namespace

RotatingLogSink::RotatingLogSink(std::filesystem::path path, std::uint64_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open();
    if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_.string());
}

RotatingLogSink::RotatingLogSink(std::filesystem::path path, std::uint64_t max_bytes, int backup_count,
                                 FallBackToStandardError)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open();
    // errno still holds the reason from fopen, because open() makes no further call once that
    // fails.
    if (!file_) fall_back(std::strerror(errno));
}

std::shared_ptr<RotatingLogSink> RotatingLogSink::standard_error_only(std::filesystem::path path, std::string reason) {
    // Built without touching the file: its folder is known to be out of reach.
    auto sink = std::shared_ptr<RotatingLogSink>(new RotatingLogSink(std::move(path), 0, 0, nullptr));
    sink->fall_back(reason);
    return sink;
}

// The nullptr_t argument only selects this overload, which leaves file_ null. fall_back must
// follow, or the first record would open the file after all.
RotatingLogSink::RotatingLogSink(std::filesystem::path path, std::uint64_t max_bytes, int backup_count, std::nullptr_t)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {}

RotatingLogSink::~RotatingLogSink() {
    if (file_) std::fclose(file_);
}

bool RotatingLogSink::writes_to_fallback() {
    std::lock_guard lock(mutex_);
    return fallback_;
}

void RotatingLogSink::set_fallback_stream(std::FILE* stream) {
    std::lock_guard lock(mutex_);
    fallback_stream_ = stream;
}

// Runs with mutex_ held or before the sink is shared. Nulling file_ keeps flush_ and the
// destructor off the closed handle.
void RotatingLogSink::fall_back(const std::string& reason) {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    fallback_ = true;
    notice_ = "Obrinth: cannot write the log file " + path_.string() + " (" + reason +
              "); log records go to standard error instead\n";
}

std::string_view RotatingLogSink::level_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

std::string RotatingLogSink::format_line(const spdlog::details::log_msg& msg) {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(msg.time));
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::string line = stamp;
    line += " - ";
    line += level_name(msg.level);
    line += " - ";
    // The payload is a view that need not end in a null byte, so its length is passed along.
    line.append(msg.payload.data(), msg.payload.size());
    line += '\n';
    return line;
}

void RotatingLogSink::open() {
    file_ = std::fopen(path_.c_str(), "ab");
    size_ = 0;
    // The starting position in append mode is up to the C library, so seek to the end before
    // asking for the size.
    if (file_ && std::fseek(file_, 0, SEEK_END) == 0) {
        const long pos = std::ftell(file_);
        if (pos > 0) size_ = static_cast<std::uint64_t>(pos);
    }
}

void RotatingLogSink::rotate() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    // A backup that cannot be moved is left where it is; the log goes on in a fresh file.
    std::error_code ec;
    // Goes from the highest number down so no backup overwrites one not yet moved: with
    // backup_count_ 3, .2 replaces .3, then .1 becomes .2, which frees .1 for the current file.
    for (int i = backup_count_ - 1; i >= 1; --i) {
        const auto from = backup_path(path_, i);
        if (std::filesystem::exists(from, ec)) std::filesystem::rename(from, backup_path(path_, i + 1), ec);
    }
    if (backup_count_ > 0) {
        std::filesystem::rename(path_, backup_path(path_, 1), ec);
    } else {
        std::filesystem::remove(path_, ec);
    }
    file_ = std::fopen(path_.c_str(), "wb");
    size_ = 0;
}

void RotatingLogSink::sink_it_(const spdlog::details::log_msg& msg) {
    const std::string line = format_line(msg);
    if (!fallback_) {
        // With a limit of 100 and 90 bytes in the file, a line of 10 code points rotates and one
        // of 9 does not. A max_bytes_ of 0 turns rotation off.
        if (max_bytes_ > 0 && size_ > 0 && size_ + code_points(line) >= max_bytes_) rotate();
        if (!file_) {
            open();  // a file that could not be reopened after a rotation gets another chance
            if (!file_) fall_back(std::strerror(errno));
        }
    }
    if (!fallback_) {
        // Cleared so that a short write that sets no errno is reported as "write failed", not with
        // a stale reason.
        errno = 0;
        const std::size_t written = std::fwrite(line.data(), 1, line.size(), file_);
        // Flushing every record brings out a buffered write's failure while the line is still at
        // hand to send elsewhere.
        const bool flushed = std::fflush(file_) == 0;
        size_ += written;
        if (written == line.size() && flushed) return;
        fall_back(errno != 0 ? std::strerror(errno) : "write failed");
    }
    // Standard error is unbuffered and shared with the program's own messages: write the
    // notice and each record in one piece.
    std::FILE* out = fallback_stream_ ? fallback_stream_ : stderr;
    if (!notice_.empty()) {
        std::fwrite(notice_.data(), 1, notice_.size(), out);
        notice_.clear();
    }
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
}

void RotatingLogSink::flush_() {
    if (file_) std::fflush(file_);
}

}  // namespace dur_id_ave
