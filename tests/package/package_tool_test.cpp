// The oxle-package command-line tool, run as a real process.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "package/verify.hpp"
#include "support/files.hpp"
#include "zip_maker.hpp"

namespace oxle {
namespace {
namespace fs = std::filesystem;

struct Result {
    // Stays -1 when the pipe cannot be opened or the command does not exit normally, so it matches
    // no expected code.
    int code = -1;
    std::string out;  // standard output and error together
};

// Wraps text as one shell word. A single quote closes the string, adds an escaped quote and
// reopens it: a'b becomes 'a'\''b'.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

Result tool(const std::vector<std::string>& args) {
    std::string command = quoted(OXLE_PACKAGE_TOOL);
    for (const std::string& arg : args) command += " " + quoted(arg);
    command += " 2>&1";
    Result result;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    // Reads to end of file before pclose; closing the pipe early could stop the tool with SIGPIPE
    // while it still writes.
    while (std::size_t got = std::fread(buffer.data(), 1, buffer.size(), pipe))
        result.out.append(buffer.data(), got);
    const int status = ::pclose(pipe);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(PackageTool, ExitCodesAndOutput) {
    test::TempFolder folder;
    const std::string good = (folder / "good.zip").string(), bad = (folder / "bad.zip").string();
    // The first member has 10 bytes and mode 0755, which the "10  bin/game" and "-rwx" cases look
    // for in the listing.
    test::write_zip(good, {test::file("bin/game", "#!/bin/sh\n", 0100755), test::file("data/a.txt", "abc")});
    // The last two names differ only in case and count as duplicates. The valid ok.txt comes
    // first, so its absence later shows that nothing was written before the refusal.
    test::write_zip(bad,
                    {test::file("ok.txt"), test::file("Game/Readme.txt"), test::file("game/README.TXT")});
    const std::string dest = (folder / "dest").string();
    const std::string hash = sha256_file(good);

    const struct {
        std::vector<std::string> args;
        int code;
        std::string output;  // expected within the output
    } cases[] = {
        {{"--help"}, 0, "Usage: oxle-package"},
        {{}, 2, "Usage: oxle-package"},
        {{"frobnicate", good}, 2, "Usage"},
        {{"extract", good}, 2, "Usage"},
        {{"hash", good}, 0, hash},
        {{"hash", (folder / "missing.zip").string()}, 1, "oxle-package:"},
        {{"verify", good, hash}, 0, "matches"},
        {{"verify", good, std::string(64, '0')}, 1, HASH_MISMATCH},
        {{"check", good, dest}, 0, "-rwx"},
        {{"check", good, dest}, 0, "10  bin/game"},
        {{"check", bad, dest}, 1, "Package has duplicate archive paths."},
        {{"extract", bad, dest}, 1, "Package has duplicate archive paths."},
        {{"extract", good, dest}, 0, "Extracted"},
    };
    // Order matters: the cases share dest, and the last one extracts the good archive that is read
    // back after the loop.
    for (const auto& c : cases) {
        const Result result = tool(c.args);
        std::string shown;
        for (const std::string& arg : c.args) shown += arg + " ";
        EXPECT_EQ(result.code, c.code) << shown << "\n" << result.out;
        // The expected text may stand anywhere in the output, so paths and other lines around it
        // do not matter.
        EXPECT_NE(result.out.find(c.output), std::string::npos) << shown << "\n" << result.out;
        if (c.args.size() > 1 && c.args[0] == "extract" && c.code == 1) {
            EXPECT_FALSE(fs::exists(dest + "/ok.txt"));
        }
    }
    std::ifstream in(folder / "dest/data/a.txt");
    std::string content;
    in >> content;
    EXPECT_EQ(content, "abc");
}

}  // namespace
}  // namespace oxle
