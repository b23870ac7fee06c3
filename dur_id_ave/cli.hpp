// The command-line converter: an Android XML backup into one PDF per conversation and month.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace dur_id_ave::cli {

// Runs the converter on an argument list (args[0] is the program's name), printing progress to
// `out` and argument and run errors to `err`. Returns the process's exit status: 0 on success
// (also when the backup holds no message), 2 when the PDFs were written but an attachment could
// not be saved (each one is named on `err`), other non-zero values after an argument error or a
// failed run.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The converter on the process's command line, with standard output and standard error.
int main(int argc, char** argv);

}  // namespace dur_id_ave::cli
