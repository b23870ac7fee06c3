// The application log's file writer: the log's own line format, level names and rotation rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/sinks/base_sink.h>

namespace dur_id_ave {

// Writes "<local time> - <LEVEL> - <message>" lines to a file, appending to what is there.
// Before a record goes out, when the file is not empty and its size in bytes plus the record's
// length in code points (line break included) reaches max_bytes, the file moves to "<name>.1",
// older backups move up one number, the one past backup_count is dropped, and the record starts
// a fresh file. A single record longer than the limit is still written whole.
//
// The log must never stop the work: when the file cannot be opened, reopened after a rotation or
// written, the sink writes one notice saying why to the fallback stream (standard error) and
// from then on sends every record there, in the same line format, for the rest of its life.
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct FallBackToStandardError {};

    // Opens (and creates when missing) the file at once; throws std::system_error when it cannot.
    RotatingLogSink(std::filesystem::path path, std::uint64_t max_bytes, int backup_count);
    // The same, but a file that cannot be opened sends the records to standard error instead.
    RotatingLogSink(std::filesystem::path path, std::uint64_t max_bytes, int backup_count, FallBackToStandardError);
    // A sink whose file is known to be out of reach (its folder cannot be made, say): every record
    // goes to standard error, after a notice that gives `reason`.
    static std::shared_ptr<RotatingLogSink> standard_error_only(std::filesystem::path path, std::string reason);
    ~RotatingLogSink() override;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t max_bytes() const { return max_bytes_; }
    int backup_count() const { return backup_count_; }
    // Whether records go to the fallback stream rather than the file.
    bool writes_to_fallback();
    // Tests put a stream of their own in place of standard error; nullptr restores it.
    void set_fallback_stream(std::FILE* stream);

    // "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL" (trace counts as DEBUG).
    static std::string_view level_name(spdlog::level::level_enum level);
    // The whole line of a record, its line break included.
    static std::string format_line(const spdlog::details::log_msg& msg);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open();
    void rotate();
    RotatingLogSink(std::filesystem::path path, std::uint64_t max_bytes, int backup_count, std::nullptr_t);
    // Switches to the fallback stream for good; the notice goes out before the next record.
    void fall_back(const std::string& reason);

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
    bool fallback_ = false;
    std::string notice_;  // written before the first record that goes to the fallback stream
    std::FILE* fallback_stream_ = nullptr;  // nullptr: standard error
};

}  // namespace dur_id_ave
