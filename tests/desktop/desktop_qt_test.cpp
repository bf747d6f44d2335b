// The desktop the client really uses, not a recording fake: programs that
// cannot start keep the system's reason, and a URL opener or folder view that
// is missing or refuses says so.
#include "client/desktop_qt.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <QCoreApplication>

#include "support/files.hpp"

namespace oxle {
namespace {
namespace fs = std::filesystem;

void ensure_application() {
    static int argc = 1;
    static char name[] = "desktop_qt_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
}

void write_program(const fs::path& path, const std::string& content, bool executable) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, executable ? fs::perms(0755) : fs::perms(0644));
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Waits until `path` holds a line, for at most ten seconds.
std::string wait_for_line(const fs::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const std::string text = read_file(path);
        if (text.find('\n') != std::string::npos || std::chrono::steady_clock::now() > deadline) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(QtDesktop, StartFailuresKeepTheSystemsReason) {
    ensure_application();
    test::TempFolder folder;
    write_program(folder / "plain", "#!/bin/sh\nexit 0\n", false);
    write_program(folder / "garbage", std::string("\x01\x02garbage, not a program\n"), true);
    const struct {
        const char* program;
        std::string message;
    } cases[] = {
        {"plain", "Could not start plain: Permission denied"},
        {"garbage", "Could not start garbage: Exec format error"},
        {"missing", "Could not start missing: No such file or directory"},
    };
    QtDesktop desktop;
    for (const auto& c : cases) {
        try {
            desktop.start_detached({(folder / c.program).string()}, folder.path());
            ADD_FAILURE() << c.program << " started";
        } catch (const std::exception& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // One that can start does, in its working folder, with its output where asked.
    write_program(folder / "good", "#!/bin/sh\npwd\n", true);
    desktop.start_detached({(folder / "good").string()}, folder.path(), folder / "out.log");
    EXPECT_EQ(wait_for_line(folder / "out.log"), fs::canonical(folder.path()).string() + "\n");
}

#if !defined(_WIN32) && !defined(__APPLE__)
// Runs with PATH holding only `bin`, then puts PATH back.
class OnlyPath {
  public:
    explicit OnlyPath(const fs::path& bin) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", bin.c_str(), 1);
    }
    ~OnlyPath() { ::setenv("PATH", old_.c_str(), 1); }

  private:
    std::string old_;
};

TEST(QtDesktop, UrlOpenerAndFolderViewReportRefusals) {
    ensure_application();
    test::TempFolder folder;
    const fs::path bin = folder / "bin", shown = folder / "shown";
    fs::create_directories(bin);
    fs::create_directories(folder / "game");
    QtDesktop desktop;
    {
        // No xdg-open at all.
        OnlyPath path(bin);
        EXPECT_FALSE(desktop.open_url("steam://rungameid/440"));
        EXPECT_FALSE(desktop.show_folder(folder / "game"));
    }
    write_program(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + shown.string() + "'\n", true);
    write_program(bin / "xdg-mime", "#!/bin/sh\nexit 0\n", true);
    {
        // xdg-open is there, but nothing takes steam:// addresses.
        OnlyPath path(bin);
        EXPECT_FALSE(desktop.open_url("steam://rungameid/440"));
        EXPECT_TRUE(desktop.show_folder(folder / "game"));
        EXPECT_EQ(wait_for_line(shown), (folder / "game").string() + "\n");
    }
    fs::remove(shown);
    write_program(bin / "xdg-mime", "#!/bin/sh\n[ \"$3\" = x-scheme-handler/steam ] && echo steam.desktop\n",
                  true);
    {
        OnlyPath path(bin);
        EXPECT_TRUE(desktop.open_url("steam://rungameid/440"));
        EXPECT_EQ(wait_for_line(shown), "steam://rungameid/440\n");
    }
}
#endif

}  // namespace
}  // namespace oxle
