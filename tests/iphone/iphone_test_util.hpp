// Helpers shared by the iPhone reader tests: log capture and folder snapshots.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "dur_id_ave/core/app_logger.hpp"
#include "tests/support/test_util.hpp"

namespace obrinth_test {

// Collects what the application log receives while it lives.
class LogCapture {
public:
    // Keeps the last 256 messages and drops older ones. The logger's sink list is changed without
    // a lock, so create and destroy a capture while no other thread is logging.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        sink_->set_pattern("%l|%v");
        dur_id_ave::get_logger()->sinks().push_back(sink_);
    }
    // The logger shares ownership of the sink, so it would go on receiving messages if it were not
    // taken out here.
    ~LogCapture() {
        auto& sinks = dur_id_ave::get_logger()->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // "level|message" lines.
    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (auto line : lines()) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            // "warning|" is 8 characters long, so "warning|No file" becomes "No file"; lines of
            // other levels are left out.
            if (line.rfind("warning|", 0) == 0) out.push_back(line.substr(8));
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Every file under a folder with its bytes and modification time.
struct FileState {
    std::string bytes;
    std::filesystem::file_time_type mtime;
    bool operator==(const FileState&) const = default;
};
// gtest finds this by argument lookup and prints the size in failure messages instead of the raw
// bytes.
inline void PrintTo(const FileState& state, std::ostream* os) {
    *os << state.bytes.size() << " bytes, mtime " << state.mtime.time_since_epoch().count();
}
// Keys are relative paths, so snapshots of the same tree compare equal wherever it lies. Folders
// are skipped, which means an added empty folder goes unnoticed.
inline std::map<std::string, FileState> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, FileState> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        out[std::filesystem::relative(entry.path(), folder).string()] = {read_file(entry.path()),
                                                                         entry.last_write_time()};
    }
    return out;
}

}  // namespace obrinth_test
