// Starting an outside program: an argument list (no shell), no inherited output, a time limit.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace dur_id_ave {

// The program could not be found or started, or it ran past its time limit.
class ProcessError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The first executable file called `name` in the folders of PATH; a name holding "/" is taken
// as a path of its own. std::nullopt when there is none.
std::optional<std::filesystem::path> find_executable(const std::string& name);

// Runs argv[0] with the arguments argv[1..] and waits for it to end. Standard input, output and
// error are the null device. The child gets a process group of its own; when it runs past
// `timeout` the whole group is killed and ProcessError is thrown. Returns the exit status (128 +
// the signal's number when a signal ended it). Throws ProcessError when it cannot be started.
int run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace dur_id_ave
