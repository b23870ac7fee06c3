#include "tests/support/test_util.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace obrinth_test {

CommandResult run_command(const std::vector<std::string>& argv) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    CommandResult result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.exit_code = 127;
        result.err = "cannot start " + argv[0];
        return result;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

void write_file(const std::filesystem::path& path, const std::string& data) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << data;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path source_dir() { return OBRINTH_SOURCE_DIR; }
std::filesystem::path binary_dir() { return OBRINTH_BINARY_DIR; }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

std::string blank_pdf_dates(std::string bytes) {
    for (const std::string key : {"/CreationDate (D:", "/ModDate (D:"}) {
        for (std::size_t pos = bytes.find(key); pos != std::string::npos; pos = bytes.find(key, pos + key.size())) {
            const std::size_t start = pos + key.size();
            const std::size_t end = bytes.find(')', start);
            if (end == std::string::npos) break;
            bytes.erase(start, end - start);
        }
    }
    return bytes;
}

std::map<std::string, std::string> read_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::string bytes = read_file(entry.path());
        if (entry.path().extension() == ".pdf") bytes = blank_pdf_dates(std::move(bytes));
        files[std::filesystem::relative(entry.path(), root).string()] = std::move(bytes);
    }
    return files;
}

std::vector<std::string> tree_differences(const std::map<std::string, std::string>& expected,
                                          const std::map<std::string, std::string>& actual) {
    std::vector<std::string> out;
    for (const auto& [name, bytes] : expected) {
        const auto it = actual.find(name);
        if (it == actual.end()) out.push_back(name + " (missing)");
        else if (it->second != bytes) out.push_back(name + " (differs)");
    }
    for (const auto& [name, bytes] : actual)
        if (!expected.count(name)) out.push_back(name + " (extra)");
    return out;
}

std::vector<std::string> media_without_pdf(const std::filesystem::path& output_dir) {
    namespace fs = std::filesystem;
    std::string linked;
    for (const auto& entry : fs::directory_iterator(output_dir)) {
        if (entry.path().extension() != ".pdf" || !entry.is_regular_file()) continue;
        linked += run_command({"pdftotext", entry.path().string(), "-"}).out;
    }
    // A label broken across lines still names its file.
    linked = replace_all(replace_all(linked, "\n", ""), " ", "");
    std::vector<std::string> out;
    for (const char* folder : {"images", "videos", "audio"}) {
        if (!fs::is_directory(output_dir / folder)) continue;
        for (const auto& entry : fs::directory_iterator(output_dir / folder)) {
            std::string name = entry.path().filename().string();
            if (name.starts_with("thumb_")) name = "video_" + name.substr(6, name.size() - 6 - 4);
            if (linked.find(name) == std::string::npos)
                out.push_back(entry.path().lexically_relative(output_dir).string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace obrinth_test
