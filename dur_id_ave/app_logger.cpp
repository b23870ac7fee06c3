#include "dur_id_ave/app_logger.hpp"

#include <cstdlib>

#include <spdlog/sinks/basic_file_sink.h>

namespace dur_id_ave {

std::filesystem::path get_log_dir() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / ".config" / "Obrinth";
}

std::filesystem::path get_log_path() {
    auto dir = get_log_dir();
    std::filesystem::create_directories(dir);
    return dir / "obrinth.log";
}

std::shared_ptr<spdlog::logger> get_logger() {
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(get_log_path().string());
        auto l = std::make_shared<spdlog::logger>("obrinth", sink);
        l->set_level(spdlog::level::debug);
        l->set_pattern("%Y-%m-%d %H:%M:%S - %l - %v");
        return l;
    }();
    return logger;
}

void log_startup_info(const std::optional<std::string>& version) {
    auto log = get_logger();
    log->info(std::string(60, '='));
    log->info("Obrinth starting");
    if (version && !version->empty()) log->info("Version: " + *version);
    log->info("Log file: " + get_log_path().string());
    log->info(std::string(60, '='));
}

}  // namespace dur_id_ave
