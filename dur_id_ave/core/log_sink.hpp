// The application log's file writer: the log's own line format, level names and rotation rule.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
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
class RotatingLogSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (and creates when missing) the file at once; throws std::system_error when it cannot.
    RotatingLogSink(std::filesystem::path path, std::uint64_t max_bytes, int backup_count);
    ~RotatingLogSink() override;

    const std::filesystem::path& path() const { return path_; }
    std::uint64_t max_bytes() const { return max_bytes_; }
    int backup_count() const { return backup_count_; }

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

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    int backup_count_;
    std::FILE* file_ = nullptr;
    std::uint64_t size_ = 0;
};

}  // namespace dur_id_ave
