#pragma once
// Starting outside programs: games and Java are started and forgotten, with
// their output optionally appended to a file; prerequisite installers are
// run and waited for. No shell is involved: every argument reaches the
// program exactly as given.
#include <filesystem>
#include <string>
#include <vector>

namespace oxle {

// Starts `argv[0]` with the arguments `argv[1..]` in the working folder `cwd`
// (empty: ours) and forgets it. The program inherits our environment, reads
// standard input from the null device, and appends its standard output and
// error to `output` (created when missing) or keeps ours when `output` is
// empty. A program name without a slash is looked up in PATH. The child runs
// in a session of its own, is never our child (so it leaves no zombie and
// outlives us), and inherits none of our other file descriptors.
// Returns its process id. Throws std::system_error whose what() names the
// step that failed ("Could not start java: No such file or directory").
long start_detached_process(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                            const std::filesystem::path& output = {});

// Runs `argv[0]` with the arguments `argv[1..]` in `cwd` (empty: ours),
// inheriting our environment and standard streams, and waits for it to end.
// Returns its exit code, or minus the signal number when a signal ended it.
// Throws std::system_error when it cannot be started.
int run_and_wait(const std::vector<std::string>& argv, const std::filesystem::path& cwd);

}  // namespace oxle
