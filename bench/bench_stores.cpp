// Load times of the window's stores as they grow, each loaded R times (median printed): a contacts
// file of N entries, a settings file of N sources, and a settings file whose one source record
// holds a nested map of N members (a record grown by hand or by another version), for N = 100k,
// 300k and 1M by default. The last column is the nested load's time per member, which stays flat
// while loads are linear.
//
//   bench_stores [--runs R] [--sizes 100000,300000,1000000]
//
// A 100k-contact file (about 3 MB) should load well under a second.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dur_id_ave/core/contact_manager.hpp"
#include "dur_id_ave/core/settings_manager.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class Load>
double time_loads(int runs, Load load) {
    std::vector<double> seconds;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = Clock::now();
        load();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return median(seconds);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<int> sizes = {100000, 300000, 1000000};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--sizes") == 0) {
            sizes.clear();
            for (const char* p = argv[i + 1]; *p;) {
                sizes.push_back(std::atoi(p));
                p = std::strchr(p, ',');
                if (!p) break;
                ++p;
            }
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("bench_stores_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::printf("%-10s %14s %14s %12s %12s %14s\n", "entries", "contacts (s)", "settings (s)", "nested (s)",
                "file (MB)", "nested (us/N)");
    for (int n : sizes) {
        const fs::path contacts = dir / "contacts.json";
        const fs::path settings = dir / "ui_settings.json";
        const fs::path nested = dir / "nested" / "ui_settings.json";
        {
            std::ofstream out(contacts);
            out << "{\n";
            for (int i = 0; i < n; ++i) out << "  \"555" << (1000000 + i) << "\": \"Contact number " << i << "\",\n";
            out << "  \"_owner_name\": \"Me\"\n}";
            std::ofstream set(settings);
            set << "{\n";
            for (int i = 0; i < n; ++i)
                set << (i ? ",\n" : "") << "  \"android:backup_" << i
                    << ".xml\": {\"export_all_dates\": true, \"bates_prefix\": \"DOC\", \"zip_output\": false}";
            set << "\n}";
            fs::create_directories(nested.parent_path());
            std::ofstream deep(nested);
            deep << "{\n  \"android:small.xml\": {\"zip_output\": true},\n  \"iphone:big\": {\n";
            for (int i = 0; i < n; ++i)
                deep << (i ? ",\n" : "") << "    \"conversation_" << i << "\": {\"ticked\": " << (i % 2 ? "true" : "false")
                     << "}";
            deep << "\n  }\n}";
        }
        std::size_t names = 0;
        const double c = time_loads(runs, [&] {
            dur_id_ave::ContactManager store(contacts);
            names = store.get_all().size();
        });
        std::size_t sources = 0;
        const double s = time_loads(runs, [&] {
            dur_id_ave::SettingsManager store(settings);
            sources = store.all_settings().size();
        });
        std::size_t members = 0;
        const double d = time_loads(runs, [&] {
            dur_id_ave::SettingsManager store(nested);
            members = store.all_settings()["iphone:big"].size();
        });
        if (names != static_cast<std::size_t>(n) || sources != static_cast<std::size_t>(n) ||
            members != static_cast<std::size_t>(n)) {
            std::fprintf(stderr, "loaded %zu contacts, %zu sources and %zu nested members of %d\n", names, sources,
                         members, n);
            return 1;
        }
        std::printf("%-10d %14.3f %14.3f %12.3f %12.1f %14.3f\n", n, c, s, d,
                    static_cast<double>(fs::file_size(contacts)) / 1e6, d * 1e6 / n);
    }
    fs::remove_all(dir);
    return 0;
}
