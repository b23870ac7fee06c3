// The output folder as the window's export sees it before and after a run: made when missing,
// earlier output in it named before it is mixed with a new run's, and what a stopped run left.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "dur_id_ave/export/android_export.hpp"

namespace dur_id_ave {

// Asked when the window is closed while an export runs (title "Export", Yes stops it).
inline constexpr const char* CLOSE_DURING_EXPORT_QUESTION =
    "An export is still running.\n\nStop it and close the window? The PDFs finished so far stay in the "
    "output folder; no verification report or archive is made for them.";

// Makes `output_dir` with any missing parents. None when it exists or was made; else the text to show
// ("Export failed: cannot create the output folder ...: reason").
std::optional<std::string> make_output_folder(const std::filesystem::path& output_dir);

// What an earlier export left in `output_dir` (PDFs, a verification report), as the question to ask
// before a new run writes beside it (title "Export", Yes goes on, No lets the user choose another
// folder); none when the folder holds no such file or does not exist.
std::optional<std::string> earlier_output_question(const std::filesystem::path& output_dir);

// What a stopped run left in `output_dir`: how many PDFs it finished, and that no report or archive
// was made (or where the report is when it was written before the stop).
std::string stopped_export_text(const ExportResult& result, const std::string& output_dir);

}  // namespace dur_id_ave
