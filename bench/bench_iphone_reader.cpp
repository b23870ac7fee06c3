// Time and peak memory to list the conversations and read every message of a large messages
// database, beside the time the sqlite3 shell needs for the same message queries.
//
//   bench_iphone_reader [--messages N] [--attachments N] [--chats N] [--keep DIR]
//
// The program generates a backup folder (N messages, attachments whose bytes are not stored, so
// none are read), then runs the measurement in a child process pinned to two cores with
// `taskset -c 0,1` so that the peak memory is the reader's alone, then times
// `sqlite3 -readonly <db> "<message query for every chat>"` (output to /dev/null) pinned the same
// way. Build without sanitizers for meaningful figures, e.g.
//   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release && cmake --build build-bench --target bench_iphone_reader
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/fixtures/temp_dir.hpp"

// Builds a synthetic messages backup on disk, then times two separate processes over it: this
// program started again in measuring mode, and the sqlite3 shell running equivalent queries.
// make_database composes the chats in memory, the fixture writes them out, and main frees its copy
// before starting the reader. The child prints its own figures straight to the shared standard
// output, while main takes wall times around both processes for the ratio. Generation must finish
// first, as both sides open the same folder.
extern char** environ;

namespace fs = std::filesystem;
namespace fx = obrinth_test::iphone;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs argv (no shell) with standard output sent to /dev/null; returns the exit status.
int run_quiet(const std::vector<std::string>& args) {
    // The pointers borrow the strings in args, which stay alive until the spawn has returned.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The redirection applies in the child alone. Standard error is left as it is, so messages
    // from sqlite3 or taskset still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, as a failed spawn does, so callers need just one test
    // against 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Unlike run_quiet, passes no file actions, so the child writes to this program's own standard
// output. main flushes its buffered lines before calling it, which keeps the printed order right.
int run_inherit(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

fx::MessagesDb make_database(int messages, int attachments, int chats) {
    // A fixed seed and plain modulo arithmetic make equal arguments give an equal database. One
    // more or one fewer rng() call shifts the values drawn after it, and so changes the data being
    // timed.
    std::mt19937 rng(20240601);
    const char* words[] = {"meeting", "tomorrow", "the", "contract", "signed", "call", "me", "when", "you",
                           "arrive", "please", "send", "documents", "okay", "thanks", "see", "later", "lunch"};
    auto sentence = [&](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) {
            if (i) s += ' ';
            s += words[rng() % (sizeof words / sizeof words[0])];
        }
        return s;
    };
    fx::MessagesDb db;
    db.chats.resize(static_cast<std::size_t>(chats));
    for (int c = 0; c < chats; ++c) {
        auto& chat = db.chats[static_cast<std::size_t>(c)];
        const std::string number = "+1555" + std::to_string(1000000 + c);
        // Indexes 4, 9, 14 and so on become groups of three participants, so the default 200 chats
        // hold 40 groups. The others have one participant, whose number is also the chat
        // identifier.
        if (c % 5 == 4) {
            chat.chat_identifier = "chat" + std::to_string(100000 + c);
            chat.display_name = "Group " + std::to_string(c);
            chat.participants = {number, "+1555" + std::to_string(2000000 + c), "person" + std::to_string(c) + "@example.com"};
        } else {
            chat.chat_identifier = number;
            chat.participants = {number};
        }
        chat.service_name = c % 3 == 0 ? "SMS" : "iMessage";
    }
    // With the defaults 200000 / 5000 = 40, so messages 0, 40, 80 and so on carry an attachment.
    const int attachment_every = attachments > 0 ? messages / attachments : 0;
    std::int64_t date = fx::apple_ns(2020, 1, 1);
    int attachments_left = attachments;
    // Message identifiers are kept per chat, so that a reaction refers to an earlier message of
    // its own chat.
    std::vector<std::vector<std::string>> guids(static_cast<std::size_t>(chats));
    for (int i = 0; i < messages; ++i) {
        auto& chat = db.chats[static_cast<std::size_t>(rng() % static_cast<unsigned>(chats))];
        // The chat's index comes from its address within the vector, which holds as long as
        // db.chats is not resized inside this loop.
        auto& chat_guids = guids[static_cast<std::size_t>(&chat - db.chats.data())];
        fx::Message m;
        m.guid = "G" + std::to_string(i);
        // Dates are in nanoseconds: each message comes 60 s plus 0 to 999 ms after the previous
        // one. They strictly increase over the whole database, so ordering by date gives the order
        // of generation.
        date += 60'000'000'000LL + static_cast<std::int64_t>(rng() % 1000) * 1'000'000;
        m.date = date;
        m.is_from_me = rng() % 2 == 0;
        if (!m.is_from_me) m.handle = chat.participants[rng() % chat.participants.size()];
        m.service = chat.service_name;
        // One draw out of 100 picks the form: 0 to 9 stores the body as an attributed body, 10 to
        // 14 makes a reaction, and the rest is plain text. A reaction drawn for a chat that has no
        // messages yet falls through to plain text.
        const unsigned kind = rng() % 100;
        if (kind < 10) {
            m.attributed_body = fx::attributed_body(sentence(8 + static_cast<int>(rng() % 12)));
        } else if (kind < 15 && !chat_guids.empty()) {
            m.associated_message_type = 2000 + static_cast<std::int64_t>(rng() % 6);
            m.associated_message_guid = "p:0/" + chat_guids[rng() % chat_guids.size()];
            m.text = "Reacted";
        } else {
            m.text = sentence(4 + static_cast<int>(rng() % 20));
        }
        // The countdown is needed because the division rounds down. For 10 messages and 3
        // attachments the step is 3, which matches messages 0, 3, 6 and 9; the fourth is skipped
        // as none are left.
        if (attachment_every > 0 && attachments_left > 0 && i % attachment_every == 0) {
            --attachments_left;
            const bool video = rng() % 4 == 0;
            m.attachments.push_back({"~/Library/SMS/Attachments/" + std::to_string(i % 100) + "/IMG_" +
                                         std::to_string(i) + (video ? ".MOV" : ".HEIC"),
                                     video ? "video/quicktime" : "image/heic",
                                     "IMG_" + std::to_string(i) + (video ? ".MOV" : ".HEIC"),
                                     2'000'000, std::nullopt});
        }
        // Recorded after the form is chosen, so a message cannot react to itself.
        chat_guids.push_back(m.guid);
        chat.messages.push_back(std::move(m));
    }
    return db;
}

int measure(const fs::path& folder) {
    // The clock starts before the backup is opened, so the listing time includes loading it and
    // building the parser.
    const auto start = Clock::now();
    dur_id_ave::iPhoneBackup backup(folder);
    backup.load();
    dur_id_ave::iPhoneMessageParser parser(backup);
    dur_id_ave::ParserScope scope(parser);
    const auto conversations = scope->get_conversations();
    const double list_seconds = seconds_since(start);
    std::size_t records = 0, media = 0, tapbacks = 0;
    for (const auto& conversation : conversations) {
        // The records of one chat are released before the next is read, so this loop never holds
        // the whole database at once.
        auto messages = scope->get_messages(conversation.chat_id);
        records += messages.size();
        for (const auto& m : messages) {
            if (m.images) media += m.images->size();
            if (m.videos) media += m.videos->size();
            tapbacks += m.is_tapback ? 1 : 0;
        }
    }
    const double total_seconds = seconds_since(start);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("conversations: %zu, message records: %zu, media entries: %zu, reactions: %zu\n",
                conversations.size(), records, media, tapbacks);
    // Linux reports ru_maxrss in KiB, so 307200 is printed as 300.0.
    std::printf("reader: list conversations %.3f s, list + read all messages %.3f s, peak memory %.1f MB\n",
                list_seconds, total_seconds, static_cast<double>(usage.ru_maxrss) / 1024.0);
    std::printf("reader_total_seconds=%.6f\n", total_seconds);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 200000, attachments = 5000, chats = 200;
    std::optional<fs::path> keep;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        // Child mode returns from here, before a temporary folder or a database is made.
        if (arg == "--measure") return measure(next());
        if (arg == "--messages") messages = std::atoi(next().c_str());
        else if (arg == "--attachments") attachments = std::atoi(next().c_str());
        else if (arg == "--chats") chats = std::atoi(next().c_str());
        else if (arg == "--keep") keep = fs::path(next());
    }

    obrinth_test::TempDir temp("obrinth-bench-iphone");
    const fs::path parent = keep ? *keep : temp.path();
    fs::create_directories(parent);
    std::printf("generating %d messages, %d attachments in %d chats...\n", messages, attachments, chats);
    std::fflush(stdout);
    auto gen_start = Clock::now();
    fx::Backup spec;
    spec.udid = "bench-backup";
    spec.messages = make_database(messages, attachments, chats);
    const fs::path folder = fx::write_backup(parent, spec);
    // The in-memory database is no longer needed once it is on disk, so it is dropped before the
    // timed part.
    spec.messages.reset();
    std::printf("generated in %.1f s: %s\n", seconds_since(gen_start), folder.c_str());
    std::fflush(stdout);

    // The link has to be resolved here. Passed on unresolved, /proc/self/exe would be looked up by
    // taskset and name taskset itself.
    const std::string self = fs::canonical("/proc/self/exe").string();
    auto reader_start = Clock::now();
    if (run_inherit({"taskset", "-c", "0,1", self, "--measure", folder.string()}) != 0) {
        std::fprintf(stderr, "measurement failed\n");
        return 1;
    }
    const double reader_wall = seconds_since(reader_start);

    // The same message query, once per chat, through the sqlite3 shell.
    std::string sql;
    // The statements are joined into one argument, so the shell starts once for all chats. Chat
    // ids are taken to run from 1 to the number of chats.
    for (int chat = 1; chat <= chats; ++chat) {
        sql +=
            "SELECT m.ROWID as message_id, m.guid, m.text, m.attributedBody, m.date, m.is_from_me, m.service, "
            "m.cache_has_attachments, m.associated_message_type, m.associated_message_guid, m.balloon_bundle_id, "
            "m.payload_data, h.id as handle_id FROM message m JOIN chat_message_join cmj ON m.ROWID = cmj.message_id "
            "LEFT JOIN handle h ON m.handle_id = h.ROWID WHERE cmj.chat_id = " +
            std::to_string(chat) + " ORDER BY m.date ASC;";
    }
    const fs::path db = folder / "3d" / dur_id_ave::MESSAGES_DB_HASH;
    auto shell_start = Clock::now();
    if (run_quiet({"taskset", "-c", "0,1", "sqlite3", "-readonly", db.string(), sql}) != 0) {
        std::fprintf(stderr, "sqlite3 failed\n");
        return 1;
    }
    const double shell_seconds = seconds_since(shell_start);
    std::printf("sqlite3 shell, message query for every chat: %.3f s\n", shell_seconds);
    // Both wall times include starting taskset and the program under it. Below 1 the reader is
    // faster: 2.4 s against 3.0 s prints 0.80.
    std::printf("reader process wall time %.3f s; ratio reader / sqlite3 = %.2f\n", reader_wall,
                reader_wall / shell_seconds);
    std::printf("targets: under 3 s and under 300 MB\n");
    return 0;
}
