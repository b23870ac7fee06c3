// Every test program runs with its own empty home folder and TZ=UTC, so nothing lands in a real
// home folder and times do not depend on the machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>

#include "sanitizer_defaults.inc"

int main(int argc, char** argv) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "obrinth-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 2;
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("LOCALAPPDATA", (tmpl + "/AppData/Local").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmpl + "/.cache").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    // Programs a test starts (the converter, probes) are built with the same sanitizers but without
    // the suppressions compiled into this one: they get the same list through the environment.
    ::setenv("LSAN_OPTIONS", "suppressions=" OBRINTH_SOURCE_DIR "/tests/lsan.supp:print_suppressions=0", 0);
    ::tzset();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(tmpl, ec);
    return rc;
}
