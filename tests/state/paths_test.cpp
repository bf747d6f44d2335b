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

struct AssetsCase {
    std::string name;
    bool beside;     // bin/assets exists
    bool installed;  // share/oxle-library exists
    bool use_installed;
};

class AssetsFolder : public testing::TestWithParam<AssetsCase> {};

// A build tree keeps the assets beside the program; an installation keeps
// them in share/oxle-library beside bin, and the origin file comes from there.
TEST_P(AssetsFolder, ComesFromBesideTheProgramOrTheInstalledShare) {
    test::TempFolder top;
    const fs::path program = top.path() / "bin";
    fs::create_directories(program);
    const fs::path beside = program / "assets";
    const fs::path installed = top.path() / "share" / "oxle-library";
    if (GetParam().beside)
        test::write_file(beside / "server.json", R"({"origin": "https://beside.example"})");
    if (GetParam().installed)
        test::write_file(installed / "server.json", R"({"origin": "https://installed.example"})");
    const fs::path chosen = assets_folder(program);
    EXPECT_EQ(chosen, GetParam().use_installed ? installed : beside);
    const std::string origin = default_origin(chosen);
    if (GetParam().use_installed) {
        EXPECT_EQ(origin, "https://installed.example");
    } else if (GetParam().beside) {
        EXPECT_EQ(origin, "https://beside.example");
    } else {
        EXPECT_EQ(origin, OXLE_PUBLIC_ORIGIN);
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, AssetsFolder,
                         testing::Values(AssetsCase{"build_tree", true, false, false},
                                         AssetsCase{"installed", false, true, true},
                                         // A build tree beside an installation still uses its own.
                                         AssetsCase{"both", true, true, false},
                                         AssetsCase{"neither", false, false, false}),
                         [](const auto& info) { return info.param.name; });

TEST(AssetsFolder, OfThisProgramIsBesideIt) {
    EXPECT_EQ(assets_folder(), program_folder() / "assets");
}

}  // namespace
}  // namespace oxle
