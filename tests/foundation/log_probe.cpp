// A program of its own for what only a fresh process shows: the first thread name, the log
// folder's creation and the main thread's handler, which ends the process.
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "dur_id_ave/core/app_logger.hpp"

using namespace dur_id_ave;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "paths") {
        const bool before = std::filesystem::exists(get_log_dir());
        const auto path = get_log_path();
        const bool after = std::filesystem::is_directory(path.parent_path());
        const bool file_before = std::filesystem::exists(path);
        get_logger();
        const bool file_after = std::filesystem::exists(path);
        std::printf("%d %d %d %d %s\n", before, after, file_before, file_after, path.c_str());
        return 0;
    }
    if (mode == "nofolder") {
        // The home folder is a file here, so the log folder cannot be made: the records go to
        // standard error and nothing fails.
        bool first_threw = false, path_threw = false;
        try {
            get_logger();
        } catch (const std::exception&) {
            first_threw = true;
        }
        const auto logger = get_logger();
        logger->error("goes to standard error");
        logger->warn("and so does this");
        log_startup_info("9.9");
        try {
            get_log_path();
        } catch (const std::exception&) {
            path_threw = true;
        }
        std::printf("%d %zu %d\n", first_threw, logger->sinks().size(), path_threw);
        return 0;
    }
    if (mode == "threads") {
        install_uncaught_exception_handler();
        auto unnamed = start_worker_thread([] { throw std::runtime_error("boom in worker"); });
        unnamed.join();
        auto named = start_worker_thread([] { throw 42; }, std::string("scan"));
        named.join();
        auto second = start_worker_thread([] {});
        second.join();
        std::printf("%s\n", next_thread_name().c_str());  // the third unnamed thread's name
        return 0;
    }
    if (mode == "terminate") {
        install_uncaught_exception_handler();
        get_logger()->info("before the error");
        throw std::runtime_error("boom in main");
    }
    return 2;
}
