// What a program does when a file it writes reaches the process's file-size limit (ulimit -f).
#pragma once

namespace obrinth_platform {

// By default the system kills the process then (SIGXFSZ), with no word of the file. Ignored, the
// write fails with EFBIG instead, and is told with its file like a full disk. For programs, not
// for the library: call once from main, before any thread starts.
void make_file_size_limit_an_error();

}  // namespace obrinth_platform
