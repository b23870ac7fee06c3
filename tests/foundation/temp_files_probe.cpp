// Starts a file of the named kind (as on a system without unnamed files) in the folder given,
// then stops itself with the signal given, as a user's Ctrl-C or a kill would.
// Usage: temp_files_probe FOLDER SIGNAL_NUMBER
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/temp_files.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    obrinth_platform::install_interrupt_cleanup();
    obrinth_platform::set_unnamed_files_for_testing(false);
    obrinth_platform::PendingFile file(std::filesystem::path(argv[1]) / "exhibit.pdf", 0644);
    if (::write(file.fd(), "%PDF", 4) != 4) return 3;
    std::printf("%s\n", file.readable_path().c_str());
    std::fflush(stdout);
    ::raise(std::atoi(argv[2]));
    return 4;  // not reached: the handler ends the process
}
