// Starting real programs: detached starts with output appended to a file,
// and runs that wait for the exit code.
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/process.hpp"
#include "launch_support.hpp"

namespace oxle {
namespace {

namespace fs = std::filesystem;
using launch_test::wait_for_file;
using launch_test::write_script;
using test::read_file;
using test::TempFolder;
using ::testing::HasSubstr;

// A script that writes each argument on its own line, then its working
// folder, into "args.txt" in its working folder, and creates "done" last.
constexpr const char* RECORDER =
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > args.tmp\n"
    "pwd >> args.tmp\n"
    "mv args.tmp args.txt\n"
    "echo 'to stdout'\n"
    "echo 'to stderr' >&2\n"
    ": > done\n";

TEST(DetachedStart, ArgumentsReachTheProgramUnchangedAndOutputIsAppended) {
    TempFolder dir;
    write_script(dir / "recorder", RECORDER);
    fs::create_directories(dir / "work");
    test::write_file(dir / "out.log", "first line\n");
    const std::vector<std::string> argv{
        (dir / "recorder").string(), "two words", "", "$HOME", "it's \"quoted\"", "semi;colon && echo no"};
    const long pid = start_detached_process(argv, dir / "work", dir / "out.log");
    EXPECT_GT(pid, 0);
    ASSERT_TRUE(wait_for_file(dir / "work" / "done"));
    EXPECT_EQ(read_file(dir / "work" / "args.txt"),
              "[two words]\n[]\n[$HOME]\n[it's \"quoted\"]\n[semi;colon && echo no]\n" +
                  (dir / "work").string() + "\n");
    EXPECT_EQ(read_file(dir / "out.log"), "first line\nto stdout\nto stderr\n");
    // The program was handed to the system: it is not our child, so it can
    // never linger as our zombie.
    int status = 0;
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(DetachedStart, RunsInItsOwnSessionWithoutOurDescriptors) {
    if (!fs::exists("/proc/self/stat")) GTEST_SKIP() << "needs /proc to look at the started program";
    TempFolder dir;
    // A descriptor opened without close-on-exec must still not reach the program.
    const int leaked = ::open((dir.path() / ".").c_str(), O_RDONLY);
    ASSERT_GE(leaked, 3);
    write_script(dir / "probe", "if [ -e /proc/$$/fd/" + std::to_string(leaked) +
                                    " ]; then echo open; else echo closed; fi > fd.tmp\n"
                                    "cut -d' ' -f6 /proc/$$/stat > sid.tmp\n"
                                    "mv fd.tmp fd.txt; mv sid.tmp sid.txt\n"
                                    "read line; echo \"stdin:[$line]\" > stdin.txt\n"
                                    ": > done\n");
    const long pid = start_detached_process({(dir / "probe").string()}, dir.path());
    ::close(leaked);
    ASSERT_TRUE(wait_for_file(dir / "done"));
    EXPECT_EQ(read_file(dir / "fd.txt"), "closed\n");
    // A session of its own, started by the middle process that has since ended.
    const std::string sid = read_file(dir / "sid.txt");
    EXPECT_NE(sid, std::to_string(::getsid(0)) + "\n");
    EXPECT_NE(sid, std::to_string(pid) + "\n");
    EXPECT_EQ(read_file(dir / "stdin.txt"), "stdin:[]\n");  // reads the null device
}

TEST(DetachedStart, FindsBareProgramNamesOnThePath) {
    TempFolder dir;
    start_detached_process({"sh", "-c", ": > found"}, dir.path());
    EXPECT_TRUE(wait_for_file(dir / "found"));
}

struct StartFailure {
    const char* name;
    std::string program;  // relative to the temporary folder unless absolute
    bool missing_folder;
    std::string expected;
};

class DetachedStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(DetachedStartFailure, ReportsTheStepAndTheSystemReason) {
    TempFolder dir;
    write_script(dir / "plain", ": > ran\n", false);
    write_script(dir / "good", ": > ran\n");
    const StartFailure& c = GetParam();
    const fs::path cwd = c.missing_folder ? dir / "nowhere" : dir.path();
    try {
        start_detached_process({(dir / c.program).string()}, cwd);
        FAIL() << "started";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
    try {
        run_and_wait({(dir / c.program).string()}, cwd);
        FAIL() << "ran";
    } catch (const std::system_error& e) {
        EXPECT_THAT(e.what(), HasSubstr(c.expected));
    }
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DetachedStartFailure,
                         ::testing::Values(StartFailure{"Missing", "absent", false,
                                                        "Could not start absent: No such file or directory"},
                                           StartFailure{"NotExecutable", "plain", false,
                                                        "Could not start plain: Permission denied"},
                                           StartFailure{"MissingFolder", "good", true,
                                                        "Could not enter the working folder"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DetachedStart, UnopenableOutputFails) {
    TempFolder dir;
    write_script(dir / "good", ": > ran\n");
    EXPECT_THROW(
        start_detached_process({(dir / "good").string()}, dir.path(), dir / "no" / "such" / "out.log"),
        std::system_error);
    EXPECT_FALSE(fs::exists(dir / "ran"));
}

TEST(RunAndWait, ReturnsExitCodesAndSignals) {
    TempFolder dir;
    EXPECT_EQ(run_and_wait({"sh", "-c", "exit 0"}, dir.path()), 0);
    EXPECT_EQ(run_and_wait({"sh", "-c", "exit 3"}, dir.path()), 3);
    EXPECT_EQ(run_and_wait({"sh", "-c", "kill -9 $$"}, dir.path()), -9);
    // The working folder is the one given, and the program has ended when the call returns.
    EXPECT_EQ(run_and_wait({"sh", "-c", "pwd > where.txt"}, dir.path()), 0);
    EXPECT_EQ(read_file(dir / "where.txt"), dir.path().string() + "\n");
}

TEST(RunAndWait, RefusesAnEmptyCommand) {
    EXPECT_THROW(run_and_wait({}, {}), std::invalid_argument);
    EXPECT_THROW(start_detached_process({}, {}), std::invalid_argument);
}

}  // namespace
}  // namespace oxle
