#pragma once
// The desktop the core asks for: the URL opener, the folder view and
// detached program starts, done the way this operating system expects.
#include "state/desktop.hpp"

namespace oxle {

class QtDesktop : public Desktop {
  public:
    bool open_url(const std::string& url) override;
    bool show_folder(const std::filesystem::path& folder) override;
    void start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                        const std::filesystem::path& output = {}) override;
};

}  // namespace oxle
