/*
 * Prepares and inspects the folder an export writes to, and words the outcome as text for the
 * user. The two checks return nothing when there is nothing to say, and a text otherwise. No state
 * is shared: each call looks at the disk afresh or works from the result it is given.
 */
#include "dur_id_ave/export/output_folder.hpp"

#include <system_error>

namespace dur_id_ave {

namespace fs = std::filesystem;

std::optional<std::string> make_output_folder(const fs::path& output_dir) {
    std::error_code ec;
    fs::create_directories(output_dir, ec);
    if (!ec && fs::is_directory(output_dir, ec)) return std::nullopt;
    // The path exists but is no directory, and no call gave an error: one is set so that the
    // message ends with a reason.
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return "Export failed: cannot create the output folder " + output_dir.string() + ": " + ec.message();
}

std::optional<std::string> earlier_output_question(const fs::path& output_dir) {
    std::error_code ec;
    fs::directory_iterator it(output_dir, ec);
    // A folder that does not exist yet cannot be opened either, so it raises no question.
    if (ec) return std::nullopt;
    std::size_t pdfs = 0;
    bool report = false;
    // Only the folder's own entries are looked at, not those of subfolders.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path name = it->path().filename();
        if (!it->is_regular_file(ec)) continue;
        if (name == VERIFICATION_REPORT_FILENAME) {
            report = true;
        } else if (name.extension() == ".pdf" && name.string().front() != '.') {
            ++pdfs;
        }
    }
    if (pdfs == 0 && !report) return std::nullopt;
    std::string found;
    if (pdfs > 0) found = std::to_string(pdfs) + (pdfs == 1 ? " PDF" : " PDFs");
    // Three PDFs and a report give "3 PDFs and a verification report"; a report alone drops the "
    // and ".
    if (report) found += std::string(found.empty() ? "" : " and ") + "a verification report";
    return "The output folder already holds " + found + " from an earlier export:\n" + output_dir.string() +
           "\n\nFiles of the same name will be replaced; the others stay beside the new ones and are not "
           "listed in the new verification report.\n\nExport into this folder anyway? Choose No to pick "
           "another folder.";
}

std::string stopped_export_text(const ExportResult& result, const std::string& output_dir) {
    // An iPhone run raises total_pdfs as it reads conversations, so after an early stop it covers
    // only those read so far.
    const std::size_t written = result.pdfs.size();
    std::string text = "Export stopped: " + std::to_string(written) + " of " + std::to_string(result.total_pdfs) +
                       " PDF(s) written to " + output_dir;
    if (result.report_path) {
        text += "; verification report: " + result.report_path->string() + "; no archive";
    } else {
        text += "; no verification report, no archive";
    }
    return text;
}

}  // namespace dur_id_ave
