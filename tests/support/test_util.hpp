#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

namespace obrinth_test {

struct CommandResult {
    int exit_code = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program with an argument list (no shell) and collects its output.
CommandResult run_command(const std::vector<std::string>& argv);

std::string read_file(const std::filesystem::path& path);
// The names of the files in `dir` (not below it), sorted.
std::vector<std::string> files_in(const std::filesystem::path& dir);
void write_file(const std::filesystem::path& path, const std::string& data);

// Where the test sources and the build tree are.
// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to);
// A PDF's creation and modification stamps (the clock at writing) blanked, so two runs compare.
std::string blank_pdf_dates(std::string bytes);
// Every file under `root` by its path relative to it, PDFs with blank_pdf_dates: what two runs
// that must write the same files are compared by.
std::map<std::string, std::string> read_tree(const std::filesystem::path& root);
// The names of the files that differ between two such trees, are missing from `actual` or are
// extra in it; empty when the trees are the same.
std::vector<std::string> tree_differences(const std::map<std::string, std::string>& expected,
                                          const std::map<std::string, std::string>& actual);

// The media files under `output_dir` (images/, videos/, audio/; relative paths) that no PDF of the
// folder names: pictures, videos and voice messages by their link labels, a video's thumbnail by
// its video. Empty when every attachment file belongs to a PDF that is there.
std::vector<std::string> media_without_pdf(const std::filesystem::path& output_dir);

std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace obrinth_test
