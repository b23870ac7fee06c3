#include "dur_id_ave/core/app_logger.hpp"

#include <cxxabi.h>
#include <pwd.h>
#include <unistd.h>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define OBRINTH_HAVE_BACKTRACE 1
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "dur_id_ave/core/log_sink.hpp"

#ifndef OBRINTH_COMPILER_ID
#define OBRINTH_COMPILER_ID "unknown compiler"
#endif
#ifndef OBRINTH_COMPILER_VERSION
#define OBRINTH_COMPILER_VERSION ""
#endif

namespace dur_id_ave {

namespace {

std::filesystem::path home_dir() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    struct passwd pw {};
    struct passwd* result = nullptr;
    char buf[4096];
    if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return ".";
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return (status == 0 && out) ? std::string(out.get()) : std::string(name);
}

const char* target_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::string runtime_line() {
    std::string line = "C++ runtime: " OBRINTH_COMPILER_ID " " OBRINTH_COMPILER_VERSION;
    line += " (C++ " + std::to_string(__cplusplus);
#if defined(_LIBCPP_VERSION)
    line += ", libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
    line += ", libstdc++ " + std::to_string(__GLIBCXX__);
#endif
    line += ", ";
    line += target_arch();
    line += "-";
    line += platform_identifier(build_operating_system());
    line += ")";
    return line;
}

std::vector<std::string> capture_trace() {
    std::vector<std::string> trace;
#ifdef OBRINTH_HAVE_BACKTRACE
    void* frames[64];
    const int n = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, n);
    if (!symbols) return trace;
    // Frame 0 is this function and frame 1 the handler: leave them out.
    for (int i = 2; i < n; ++i) {
        std::string frame = symbols[i];
        // "binary(mangled+0x12) [0x...]": show the function's own name where there is one.
        const auto open = frame.find('(');
        const auto plus = frame.find('+', open == std::string::npos ? 0 : open);
        if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
            const std::string mangled = frame.substr(open + 1, plus - open - 1);
            frame = frame.substr(0, open + 1) + demangle(mangled.c_str()) + frame.substr(plus);
        }
        trace.push_back(std::move(frame));
    }
    std::free(symbols);
#endif
    return trace;
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void on_terminate() {
    if (std::exception_ptr error = std::current_exception()) {
        try {
            log_uncaught_exception(error, capture_trace());
        } catch (...) {
            std::fputs("Uncaught exception (the application log could not be written)\n", stderr);
        }
        std::abort();
    }
    // Ended for another reason than an error (a joinable thread destroyed, say).
    if (previous_terminate) previous_terminate();
    std::abort();
}

std::atomic<int> thread_counter{0};

}  // namespace

OperatingSystem build_operating_system() {
#if defined(_WIN32)
    return OperatingSystem::windows;
#elif defined(__APPLE__)
    return OperatingSystem::macos;
#else
    return OperatingSystem::linux_;
#endif
}

const char* platform_identifier(OperatingSystem os) {
    switch (os) {
        case OperatingSystem::windows: return "win32";
        case OperatingSystem::macos: return "darwin";
        case OperatingSystem::linux_: return "linux";
    }
    return "linux";
}

std::filesystem::path app_data_dir_for(OperatingSystem os, const std::optional<std::string>& localappdata,
                                       const std::filesystem::path& home) {
    switch (os) {
        case OperatingSystem::windows:
            if (localappdata) return std::filesystem::path(*localappdata) / "Obrinth";
            return home / "AppData" / "Local" / "Obrinth";
        case OperatingSystem::macos: return home / "Library" / "Application Support" / "Obrinth";
        case OperatingSystem::linux_: break;
    }
    return home / ".config" / "Obrinth";
}

std::filesystem::path get_log_dir() {
    std::optional<std::string> localappdata;
    if (const char* v = std::getenv("LOCALAPPDATA")) localappdata = v;
    return app_data_dir_for(build_operating_system(), localappdata, home_dir());
}

std::filesystem::path get_log_path() {
    static std::mutex mutex;
    static std::optional<std::filesystem::path> cached;
    std::lock_guard lock(mutex);
    if (cached) return *cached;
    const auto dir = get_log_dir();
    if (!dir.empty()) std::filesystem::create_directories(dir);
    cached = dir / "obrinth.log";
    return *cached;
}

std::shared_ptr<spdlog::logger> get_logger() {
    static std::mutex mutex;
    static std::shared_ptr<spdlog::logger> logger;
    std::lock_guard lock(mutex);
    if (logger) return logger;
    logger = spdlog::get("obrinth");
    if (!logger) {
        logger = std::make_shared<spdlog::logger>("obrinth");
        spdlog::register_logger(logger);
    }
    logger->set_level(spdlog::level::debug);
    if (logger->sinks().empty()) {
        // The log must never stop the work: a folder or file out of reach sends the records to
        // standard error (after one notice saying why) instead of failing the caller.
        std::shared_ptr<RotatingLogSink> sink;
        try {
            sink = std::make_shared<RotatingLogSink>(get_log_path(), LOG_MAX_BYTES, LOG_BACKUP_COUNT,
                                                     RotatingLogSink::FallBackToStandardError{});
        } catch (const std::exception& e) {
            sink = RotatingLogSink::standard_error_only(get_log_dir() / "obrinth.log", e.what());
        }
        sink->set_level(spdlog::level::debug);
        logger->sinks().push_back(std::move(sink));
    }
    return logger;
}

void log_startup_info(const std::optional<std::string>& version) {
    auto log = get_logger();
    const std::string rule(60, '=');
    log->info(spdlog::string_view_t(rule));
    log->info("Obrinth starting");
    if (version && !version->empty()) log->info(spdlog::string_view_t("Version: " + *version));
    log->info(spdlog::string_view_t(std::string("Platform: ") + platform_identifier(build_operating_system())));
    log->info(spdlog::string_view_t(runtime_line()));
    std::filesystem::path log_path;
    try {
        log_path = get_log_path();
    } catch (const std::exception&) {
        log_path = get_log_dir() / "obrinth.log";  // out of reach: the records went to standard error
    }
    log->info(spdlog::string_view_t("Log file: " + log_path.string()));
    log->info(spdlog::string_view_t(rule));
}

std::string describe_exception(std::exception_ptr error, const std::vector<std::string>& trace) {
    std::string out;
    if (!trace.empty()) {
        out += "Stack trace (most recent call first):\n";
        for (const auto& frame : trace) out += "  " + frame + "\n";
    }
    std::string kind, message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        kind = demangle(typeid(e).name());
        message = e.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        kind = type ? demangle(type->name()) : "unknown exception";
    }
    out += kind;
    if (!message.empty()) out += ": " + message;
    return out;
}

void log_uncaught_exception(std::exception_ptr error, const std::vector<std::string>& trace) {
    get_logger()->critical(spdlog::string_view_t("Uncaught exception\n" + describe_exception(error, trace)));
}

void log_thread_exception(const ThreadExceptionArgs& args) {
    get_logger()->error(spdlog::string_view_t("Uncaught exception in thread '" + args.thread_name + "'\n" +
                                              describe_exception(args.exc_value, args.exc_traceback)));
}

void install_uncaught_exception_handler() {
    std::terminate_handler previous = std::set_terminate(on_terminate);
    if (previous != on_terminate) previous_terminate = previous;
}

std::string next_thread_name() { return "Thread-" + std::to_string(thread_counter.fetch_add(1) + 1); }

void run_thread_body(const std::string& name, const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        try {
            log_thread_exception({std::current_exception(), {}, name});
        } catch (...) {
            std::fputs(("Uncaught exception in thread '" + name + "' (the application log could not be written)\n")
                           .c_str(),
                       stderr);
        }
    }
}

std::thread start_worker_thread(std::function<void()> body, const std::optional<std::string>& name) {
    std::string thread_name = (name && !name->empty()) ? *name : next_thread_name();
    return std::thread([thread_name = std::move(thread_name), body = std::move(body)] {
        run_thread_body(thread_name, body);
    });
}

}  // namespace dur_id_ave
