#include <gtest/gtest.h>

#include "state/state.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"

namespace oxle {
namespace {

using test::ScopedEnv;
namespace fs = std::filesystem;

struct RootCase {
    std::string name;
    std::optional<std::string> xdg;  // nullopt: unset
    bool uses_xdg;
};

class DataRoot : public testing::TestWithParam<RootCase> {};

TEST_P(DataRoot, ChoosesTheBaseFolder) {
    ScopedEnv home("HOME", "/home/oxle-test");
    ScopedEnv xdg("XDG_DATA_HOME", GetParam().xdg);
    fs::path base =
        GetParam().uses_xdg ? fs::path(*GetParam().xdg) : fs::path("/home/oxle-test/.local/share");
    EXPECT_EQ(data_root(), base / "OxleGameLibraryV2");
    EXPECT_EQ(data_root("OxleGameLibrary"), base / "OxleGameLibrary");
}

INSTANTIATE_TEST_SUITE_P(Environments, DataRoot,
                         testing::Values(RootCase{"set", "/srv/data", true},
                                         RootCase{"unset", std::nullopt, false},
                                         // An empty or relative value is ignored, as the XDG rules say.
                                         RootCase{"empty", "", false},
                                         RootCase{"relative", "data/here", false}),
                         [](const auto& info) { return info.param.name; });

TEST(DataRoot, CreatesNothing) {
    test::TempFolder dir;
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().string());
    data_root();
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(ProgramFolder, IsTheFolderOfThisTestProgram) {
    fs::path folder = program_folder();
    EXPECT_TRUE(fs::exists(folder / "state_tests")) << folder;
}

}  // namespace
}  // namespace oxle
