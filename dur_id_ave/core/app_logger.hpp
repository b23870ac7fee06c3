// The application log: one rotating file "obrinth.log" in the per-user application folder,
// written through the one logger named "obrinth".
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

namespace dur_id_ave {

inline constexpr std::uint64_t LOG_MAX_BYTES = 5 * 1024 * 1024;
inline constexpr int LOG_BACKUP_COUNT = 3;

enum class OperatingSystem { windows, macos, linux_ };

// The system this program is built for, and its identifier in the start-up record
// ("win32", "darwin" or "linux").
OperatingSystem build_operating_system();
const char* platform_identifier(OperatingSystem os);

// The application data folder's rule, with the system and the environment passed in:
// Windows: <LOCALAPPDATA>/Obrinth, the value used as it is (empty gives the relative "Obrinth"),
// or <home>/AppData/Local/Obrinth when the variable is absent; macOS:
// <home>/Library/Application Support/Obrinth; Linux: <home>/.config/Obrinth.
std::filesystem::path app_data_dir_for(OperatingSystem os, const std::optional<std::string>& localappdata,
                                       const std::filesystem::path& home);

// The application data folder of this machine; only computed, never created.
std::filesystem::path get_log_dir();
// "obrinth.log" in that folder. The first successful call creates the folder and keeps the
// path; a folder that cannot be created throws, and the next call tries again.
std::filesystem::path get_log_path();
// The application logger. The first call sets it up and opens the log file; when the folder
// or the file cannot be made, the logger writes to standard error instead (one notice says
// why) and nothing fails.
std::shared_ptr<spdlog::logger> get_logger();
// The start-up record: six lines, seven with a non-empty version.
void log_startup_info(const std::optional<std::string>& version = std::nullopt);

// The description that follows a record carrying an error: the trace, when there is one, then
// "<kind>: <message>" (just "<kind>" when the message is empty).
std::string describe_exception(std::exception_ptr error, const std::vector<std::string>& trace = {});
// Logs "Uncaught exception" at CRITICAL with the error's description.
void log_uncaught_exception(std::exception_ptr error, const std::vector<std::string>& trace = {});

struct ThreadExceptionArgs {
    std::exception_ptr exc_value;
    std::vector<std::string> exc_traceback;
    std::string thread_name;
};
// Logs "Uncaught exception in thread '<name>'" at ERROR with the error's description.
void log_thread_exception(const ThreadExceptionArgs& args);

// Makes an error that escapes the main thread go to the log (then the process aborts, as it
// would have). A console interrupt is a signal, not an error, and never reaches the handler.
void install_uncaught_exception_handler();

// "Thread-N", N counting from 1 over the process's unnamed worker threads.
std::string next_thread_name();
// Every worker thread's body runs in this: an error that escapes the body is logged under the
// thread's name and ends the thread (not the process).
void run_thread_body(const std::string& name, const std::function<void()>& body);
// Starts a worker thread whose body runs in run_thread_body; unnamed threads get next_thread_name().
std::thread start_worker_thread(std::function<void()> body, const std::optional<std::string>& name = std::nullopt);

}  // namespace dur_id_ave
