// A small program that starts like the window and the converter do, then opens an encrypted backup
// and holds its decrypted messages database open until it is killed, so that a test can kill it
// while the copies exist.
//
//   decrypted_copy_holder start                  the start-up alone, then exits 0
//   decrypted_copy_holder hold FOLDER PASSWORD   prints "ready" once the copies are made, then waits
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "platform/process_folders.hpp"
#include "platform/temp_files.hpp"

int main(int argc, char** argv) {
    obrinth_platform::install_interrupt_cleanup();
    obrinth_platform::remove_folders_of_ended_processes();
    if (argc == 2 && std::strcmp(argv[1], "start") == 0) return 0;
    if (argc != 4 || std::strcmp(argv[1], "hold") != 0) {
        std::fprintf(stderr, "usage: %s start | hold FOLDER PASSWORD\n", argv[0]);
        return 2;
    }
    try {
        dur_id_ave::iPhoneBackup backup(argv[2], std::string(argv[3]));
        backup.load();
        dur_id_ave::iPhoneMessageParser parser(backup);
        parser.open();
        const auto conversations = parser.get_conversations();
        std::printf("ready %zu\n", conversations.size());
        std::fflush(stdout);
        for (;;) ::pause();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
