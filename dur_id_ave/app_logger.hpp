// The application log: one rotating file "obrinth.log" in the per-user application folder.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

namespace dur_id_ave {

std::filesystem::path get_log_dir();
std::filesystem::path get_log_path();
std::shared_ptr<spdlog::logger> get_logger();
void log_startup_info(const std::optional<std::string>& version = std::nullopt);

}  // namespace dur_id_ave
