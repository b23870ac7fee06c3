// Feeds arbitrary bytes to the package readers as a ".obrinth" file and extracts whatever they
// accept into a folder of its own: nothing may appear outside that folder, and a member path is
// never absolute and never climbs with "..".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/packages/package_reader.hpp"

namespace fs = std::filesystem;

namespace {

std::string& scratch_root() {
    static std::string root;
    return root;
}

// The folder that holds the package and its extraction: nothing else may ever appear in it.
fs::path scratch() { return fs::path(scratch_root()) / "work"; }

void check_member_path(const std::string& name) {
    const std::string path = dur_id_ave::confined_member_path(name);
    if (!path.empty() && path.front() == '/') std::abort();
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = path.find('/', start) == std::string::npos ? path.size() : path.find('/', start);
        const std::string part = path.substr(start, end - start);
        if (!path.empty() && (part.empty() || part == "." || part == "..")) std::abort();
        if (part.find('\\') != std::string::npos) std::abort();
        start = end + 1;
    }
}

}  // namespace

// The log goes to a private folder and stays silent: a fuzzing run must neither write into the
// real home folder nor fill a disk with lines about bad packages.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string& root = scratch_root();
    root = (fs::temp_directory_path() / "obrinth-fuzz-XXXXXX").string();
    if (::mkdtemp(root.data()) == nullptr) std::abort();
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("LOCALAPPDATA", (root + "/AppData/Local").c_str(), 1);
    dur_id_ave::get_logger()->set_level(spdlog::level::off);
    fs::create_directories(scratch());
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(scratch_root(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_member_path(std::string(reinterpret_cast<const char*>(data), size));

    const fs::path package = scratch() / "pkg.obrinth";
    const fs::path out = scratch() / "out";
    {
        std::ofstream file(package, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    dur_id_ave::PackageLimits limits;
    limits.max_members = 64;
    limits.max_total_bytes = 1 << 20;
    try {
        (void)dur_id_ave::is_obrinth_package(package);
        auto opened = dur_id_ave::open_obrinth_package(package, out, limits);
        opened.cleanup();
    } catch (const std::exception&) {
    }
    try {
        (void)dur_id_ave::find_obrinth_packages(std::vector<fs::path>{scratch()});
    } catch (const std::exception&) {
    }
    // Only the package and the extraction folder may exist in the scratch folder.
    for (const auto& entry : fs::directory_iterator(scratch())) {
        const auto name = entry.path().filename();
        if (name != "pkg.obrinth" && name != "out") std::abort();
    }
    std::error_code ec;
    fs::remove_all(out, ec);
    return 0;
}
