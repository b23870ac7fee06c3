// The backup's own databases handled as evidence: only regular files of the backup folder are
// opened, a stored write-ahead log is applied to a private copy, messages left out for want of a
// date are counted and told, and decrypted copies do not outlive the process that made them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dur_id_ave/export/iphone_export.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "dur_id_ave/iphone/sqlite_util.hpp"
#include "tests/fixtures/iphone_backup_fixture.hpp"
#include "tests/iphone/iphone_test_util.hpp"

using namespace dur_id_ave;
namespace fs = std::filesystem;
namespace fx = obrinth_test::iphone;
using namespace std::chrono_literals;

namespace {

const char* const kPassword = "correct horse";
const char* const kLogOnlyText = "Committed, but only in the log";

// Points TMPDIR at a folder of the test's own for its lifetime.
class TmpdirScope {
public:
    explicit TmpdirScope(const fs::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TmpdirScope() {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> saved_;
};

fx::MessagesDb one_chat(std::vector<fx::Message> messages) {
    fx::MessagesDb db;
    fx::Chat chat;
    chat.chat_identifier = "+15551230000";
    chat.participants = {"+15551230000"};
    chat.messages = std::move(messages);
    db.chats.push_back(std::move(chat));
    return db;
}

fx::Message dated(const std::string& guid, const std::string& text, std::optional<std::int64_t> date) {
    fx::Message m;
    m.guid = guid;
    m.text = text;
    m.handle = "+15551230000";
    m.date = date;
    return m;
}

std::vector<std::string> texts_of(const std::vector<MessageRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.text);
    return out;
}

// A backup whose messages database holds one message and whose stored write-ahead log holds a
// second, committed one, as a phone's database is between two checkpoints.
fs::path backup_with_stored_log(const fs::path& parent, std::optional<std::string> password) {
    obrinth_test::TempDir scratch("obrinth-wal-scratch");
    const fs::path db_file = scratch / "sms.db";
    fx::write_messages_db(db_file, one_chat({dated("m1", "In the database file", fx::apple_ns(2024, 5, 1, 9))}));
    std::string database, log;
    {
        auto db = sqlite::Database::open_read_write(db_file);
        db.execute("PRAGMA wal_autocheckpoint=0");
        db.execute("BEGIN");
        auto insert = db.prepare(
            "INSERT INTO message (guid, text, handle_id, date, is_from_me, service) VALUES ('m2', ?, 1, ?, 0, "
            "'iMessage')");
        insert.bind(1, kLogOnlyText).bind(2, fx::apple_ns(2024, 5, 2, 9)).run();
        const std::int64_t id = db.last_insert_rowid();
        db.prepare("INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, ?)").bind(1, id).run();
        db.execute("COMMIT");
        // Taken while the connection holds the log: closing it would move the log into the file.
        database = obrinth_test::read_file(db_file);
        log = obrinth_test::read_file(scratch / "sms.db-wal");
    }
    EXPECT_GT(log.size(), 0u);
    fx::Backup spec;
    spec.password = std::move(password);
    spec.extra_manifest_rows = {{MESSAGES_DB_HASH, "HomeDomain", "Library/SMS/sms.db", database},
                                {MESSAGES_WAL_HASH, "HomeDomain", MESSAGES_WAL_RELATIVE_PATH, log}};
    return fx::write_backup(parent, spec);
}

// Runs `body` on a thread of its own; a FIFO that held it is opened from the other end, so that
// a test that fails by hanging still ends.
std::string error_within(const std::function<void()>& body, const fs::path& fifo, std::chrono::seconds limit) {
    auto done = std::async(std::launch::async, [&]() -> std::string {
        try {
            body();
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    });
    if (done.wait_for(limit) != std::future_status::ready) {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        done.wait();
        return "(still waiting after " + std::to_string(limit.count()) + " s)";
    }
    return done.get();
}

}  // namespace

// The databases a backup stores are opened only when they are regular files of the backup folder:
// a FIFO in their place must not hold the load, and a link out of the folder must not be read
// and certified as the backup's file.
TEST(StoredDatabases, OnlyRegularFilesOfTheBackupAreOpened) {
    struct Case {
        const char* name;
        bool encrypted;
        const char* replaced;  // relative to the backup folder
        bool as_link;          // else a FIFO
        const char* reason;
    };
    const std::string messages = std::string("3d/") + MESSAGES_DB_HASH;
    const Case cases[] = {
        {"messages database as a FIFO", false, messages.c_str(), false, "not a regular file"},
        {"messages database linked out of the backup", false, messages.c_str(), true, "symbolic link"},
        {"manifest database as a FIFO", false, "Manifest.db", false, "not a regular file"},
        {"encrypted manifest database as a FIFO", true, "Manifest.db", false, "not a regular file"},
        {"encrypted manifest database linked out of the backup", true, "Manifest.db", true, "symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        obrinth_test::TempDir dir;
        obrinth_test::TempDir tmp("obrinth-refuse-tmp");
        TmpdirScope tmpdir(tmp.path());
        auto spec = fx::sample_backup();
        if (c.encrypted) spec.password = kPassword;
        const fs::path folder = fx::write_backup(dir.path(), spec);
        const fs::path target = folder / c.replaced;
        // The same bytes outside the backup: a link to them is still no file of this backup.
        const fs::path outside = dir / "elsewhere.db";
        fs::copy_file(target, outside);
        fs::remove(target);
        if (c.as_link) {
            fs::create_symlink(outside, target);
        } else {
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        }

        iPhoneBackup backup(folder, c.encrypted ? std::optional<std::string>(kPassword) : std::nullopt);
        backup.load();
        const std::string error = error_within(
            [&] {
                iPhoneMessageParser parser(backup);
                ParserScope scope(parser);
                // A plain backup reads its manifest for the attachments.
                for (const auto& conversation : parser.get_conversations()) parser.get_messages(conversation.chat_id);
            },
            target, 20s);
        EXPECT_NE(error.find(target.string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    }
}

// A message the phone committed to the database's write-ahead log, not yet to the file, is part
// of the backup: it is read from a private copy with the log applied, and nothing is written into
// or beside the evidence.
TEST(StoredDatabases, CommittedMessagesOfTheStoredLogAreRead) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        obrinth_test::TempDir dir;
        obrinth_test::TempDir tmp("obrinth-wal-tmp");
        TmpdirScope tmpdir(tmp.path());
        const fs::path folder =
            backup_with_stored_log(dir.path(), encrypted ? std::optional<std::string>(kPassword) : std::nullopt);
        const auto before = obrinth_test::snapshot(folder);
        {
            iPhoneBackup backup(folder, encrypted ? std::optional<std::string>(kPassword) : std::nullopt);
            backup.load();
            iPhoneMessageParser parser(backup);
            ParserScope scope(parser);
            const auto conversations = parser.get_conversations();
            ASSERT_EQ(conversations.size(), 1u);
            EXPECT_EQ(conversations[0].message_count, 2);
            EXPECT_EQ(texts_of(parser.get_messages(conversations[0].chat_id)),
                      (std::vector<std::string>{"In the database file", kLogOnlyText}));
            // The report then names the bytes it certifies as such a copy, not as the stored file.
            EXPECT_TRUE(backup.messages_log_applied());
            const auto copy = iphone_report_source(backup, false, std::nullopt).copy;
            ASSERT_TRUE(copy.has_value());
            EXPECT_NE(copy->find("write-ahead log (cd/" + std::string(MESSAGES_WAL_HASH)), std::string::npos) << *copy;
        }
        EXPECT_EQ(obrinth_test::snapshot(folder), before);
        EXPECT_TRUE(fs::is_empty(tmp.path())) << "copies left after the backup closed";
    }
}

// Messages without a date (none, or 0) cannot be placed in a dated exhibit; they are left out,
// but counted and told in the log, as the Android reader does with its unreadable dates.
TEST(StoredDatabases, MessagesWithoutADateAreCountedAndTold) {
    obrinth_test::TempDir dir;
    fx::Backup spec;
    spec.messages = one_chat({dated("a", "dated", fx::apple_ns(2024, 5, 1, 9)), dated("b", "zero", 0),
                              dated("c", "null", std::nullopt), dated("d", "dated too", fx::apple_ns(2024, 5, 1, 10))});
    const fs::path folder = fx::write_backup(dir.path(), spec);
    iPhoneBackup backup(folder);
    backup.load();
    iPhoneMessageParser parser(backup);
    ParserScope scope(parser);
    obrinth_test::LogCapture log;
    const auto records = parser.get_messages(parser.get_conversations().at(0).chat_id);
    EXPECT_EQ(texts_of(records), (std::vector<std::string>{"dated", "dated too"}));
    EXPECT_EQ(parser.undated_messages_skipped, 2);
    const auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("Skipped 2 message(s) without a usable date"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find(backup.stored_messages_db_path().string()), std::string::npos) << warnings[0];
}

// A file that is no database is named with the reason, as the backup stores it.
TEST(StoredDatabases, ADatabaseThatIsNoneIsNamed) {
    obrinth_test::TempDir dir;
    const fs::path folder = fx::write_backup(dir.path(), fx::sample_backup());
    obrinth_test::write_file(folder / "3d" / MESSAGES_DB_HASH, std::string(4096, 'x'));
    iPhoneBackup backup(folder);
    backup.load();
    iPhoneMessageParser parser(backup);
    try {
        parser.open();
        FAIL() << "opened a file that is no database";
    } catch (const sqlite::Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(backup.stored_messages_db_path().string()), std::string::npos) << what;
        EXPECT_NE(what.find("file is not a database"), std::string::npos) << what;
    }
    EXPECT_FALSE(parser.is_open());
}

namespace {

// The holder program, run with its own temporary folder.
class Holder {
public:
    Holder(const std::vector<std::string>& args, const fs::path& tmp, const fs::path& out)
        : out_(out) {
        std::vector<std::string> all = {OBRINTH_COPY_HOLDER_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> env = {"TMPDIR=" + tmp.string(), "PATH=/usr/bin:/bin"};
        std::vector<char*> argv, envp;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out_fd, 1);
            ::dup2(out_fd, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out_fd);
    }
    ~Holder() {
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    bool wait_for_ready() {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            if (obrinth_test::read_file(out_).find("ready") != std::string::npos) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = status;
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    int wait() {
        if (!reaped_) {
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return status_;
    }
    std::string output() const { return obrinth_test::read_file(out_); }

private:
    fs::path out_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

// Files under `root` that SQLite would open as a database: a decrypted copy.
std::vector<fs::path> readable_databases(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        if (obrinth_test::read_file(entry.path()).rfind("SQLite format 3", 0) == 0) out.push_back(entry.path());
    }
    return out;
}

}  // namespace

// A program killed while it holds the decrypted databases of an encrypted backup leaves them in a
// folder named for it; the next start of a program removes that folder. SIGTERM and SIGINT remove
// them on the way out.
TEST(DecryptedCopies, NoReadableCopyOutlivesItsProcess) {
    obrinth_test::TempDir dir;
    auto spec = fx::sample_backup();
    spec.password = kPassword;
    const fs::path folder = fx::write_backup(dir.path(), spec);
    const struct {
        int sig;
        int status;  // the exit status, or -1 for a death by the signal
    } cases[] = {{SIGKILL, -1}, {SIGTERM, 143}, {SIGINT, 130}};
    for (const auto& c : cases) {
        SCOPED_TRACE(strsignal(c.sig));
        obrinth_test::TempDir tmp("obrinth-kill-tmp");
        {
            Holder holder({"hold", folder.string(), kPassword}, tmp.path(), dir / "holder.out");
            ASSERT_TRUE(holder.wait_for_ready()) << holder.output();
            ASSERT_FALSE(readable_databases(tmp.path()).empty()) << "the holder made no decrypted copy";
            holder.signal(c.sig);
            const int status = holder.wait();
            if (c.status < 0) {
                ASSERT_TRUE(WIFSIGNALED(status));
            } else {
                ASSERT_TRUE(WIFEXITED(status)) << status;
                EXPECT_EQ(WEXITSTATUS(status), c.status);
                EXPECT_EQ(readable_databases(tmp.path()), std::vector<fs::path>{});
            }
        }
        // An unrelated folder of the temporary folder is nobody's leftover.
        fs::create_directories(tmp / "obrinth-test-keep");
        Holder next({"start"}, tmp.path(), dir / "next.out");
        ASSERT_TRUE(WIFEXITED(next.wait()));
        EXPECT_EQ(readable_databases(tmp.path()), std::vector<fs::path>{});
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{"obrinth-test-keep"});
    }
}
