#pragma once
// What the core needs from the desktop it runs on. The client supplies the
// real implementation; tests supply recording fakes, so no test ever starts
// Steam or a file manager.
#include <filesystem>
#include <string>
#include <vector>

namespace oxle {

class Desktop {
  public:
    virtual ~Desktop() = default;

    // Hands an address such as "steam://rungameid/…" to the desktop's URL
    // opener. Returns false when it was refused: no opener, or none that
    // takes addresses of this scheme.
    virtual bool open_url(const std::string& url) = 0;

    // Asks the system to show a folder ("open" on macOS, "xdg-open"
    // elsewhere, the default open action on Windows). Not waited for.
    // Returns false when the folder view could not be started.
    virtual bool show_folder(const std::filesystem::path& folder) = 0;

    // Starts a program and forgets it: `argv[0]` is the program, `cwd` its
    // working folder. When `output` is not empty, standard output and error
    // are appended to that file. The child outlives the client. Throws
    // std::runtime_error with a user-facing sentence when it cannot start,
    // the system's reason included ("Could not start game: Permission denied").
    virtual void start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                                const std::filesystem::path& output = {}) = 0;
};

}  // namespace oxle
