/*
 * Checks which folder the library assigns to a game and when it counts that game as installed. The
 * fixture builds a State inside a temporary folder and points the install_dir setting at a games
 * folder there; tests then save records and ask path() or installed(). A recorded path decides the
 * folder. Without one, the entry's folder names or its id are resolved under the install root and
 * may be refused. The last test looks at the record itself, which installed_record builds without
 * a library.
 */
#include "install/library.hpp"

#include <fstream>

#include <cstdlib>

#include <gtest/gtest.h>

#include "package/entry_rules.hpp"
#include "package/guard.hpp"
#include "state/state.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {
namespace fs = std::filesystem;

class LibraryTest : public testing::Test {
  protected:
    LibraryTest() {
        StateOptions options;
        options.root = data.path() / "data";
        options.legacy = data.path() / "legacy";
        options.assets = data.path() / "assets";
        state = std::make_unique<State>(options);
        root = data.path() / "games";
        // The root must exist because a test resolves it with fs::canonical, which throws for a
        // missing path.
        fs::create_directories(root);
        state->settings["install_dir"] = root.string();
        library = std::make_unique<Library>(*state, net);
    }

    // Saves a copy of the installed data with the whole record for `id` replaced, so fields of an
    // earlier record do not linger and other games stay.
    void record(const std::string& id, const Json& value) {
        Json installed = state->installed;
        installed["games"][id] = value;
        state->save_installed(installed);
    }

    // Why the library refuses the entry's folder, or "accepted".
    std::string refusal(const Json& game) {
        return test::message_of<PackageError>([&] { library->path(game); }, "accepted");
    }

    // Members are destroyed bottom up: the library goes before the net and state it was given, and
    // the temporary folder goes last.
    test::TempFolder data;
    fs::path root;
    std::unique_ptr<State> state;
    Transport net{"https://library.example.org"};
    std::unique_ptr<Library> library;
};

// The most specific name wins: a build's install_folder over the entry's, and that over the id, so
// "Entry" with a build folder "Build/Sub" gives games/Build/Sub.
TEST_F(LibraryTest, FolderWithoutARecord) {
    const fs::path games = fs::canonical(root);
    const struct {
        const char* game;
        std::string expected;
    } cases[] = {
        {R"({"id":"g"})", (games / "g").string()},
        {R"({"id":"g","install_folder":"Entry"})", (games / "Entry").string()},
        {R"({"id":"g","install_folder":"Entry","builds":{"$os":{"download":"d","install_folder":"Build/Sub"}}})",
         (games / "Build/Sub").string()},
        {R"({"id":"g","builds":{"$os":{"download":"d","install_folder":""}}})", OWN_FOLDER_NEEDED},
        {R"({"id":"g","install_folder":"."})", OWN_FOLDER_NEEDED},
        {R"({"id":"g","builds":{"$os":{"download":"d","install_folder":".."}}})", UNSAFE_PATH},
        {R"({"id":"../g"})", UNSAFE_PATH},
        {R"({"id":"con"})", UNSUPPORTED_NAME},
        // The id as the folder must be one safe name; a folder of its own frees it.
        {R"({"id":"~/x"})", UNSAFE_GAME_ID},
        {R"({"id":"a\\b"})", UNSAFE_GAME_ID},
        {R"({"id":"line\nbreak"})", UNSAFE_GAME_ID},
        {R"({"id":"~/x","install_folder":"Tilde"})", (games / "Tilde").string()},
        {R"({"id":"~"})", (games / "~").string()},
    };
    for (const auto& c : cases) {
        std::string text = c.game;
        if (auto at = text.find("$os"); at != std::string::npos) text.replace(at, 3, CURRENT_OS);
        const Json game = Json::parse(text);
        // An expected text that starts with a slash is a path; the others are refusal messages.
        if (c.expected.starts_with("/")) {
            EXPECT_EQ(library->path(game), fs::path(c.expected)) << c.game;
        } else {
            EXPECT_EQ(refusal(game), c.expected) << c.game;
        }
    }
}

TEST_F(LibraryTest, RecordedFolderWinsAndSurvivesAnInstallRootChange) {
    const fs::path elsewhere = data.path() / "elsewhere/Game";
    fs::create_directories(elsewhere);
    record("g",
           {{"version", "1"}, {"path", elsewhere.string()}, {"os", "linux"}, {"architecture", "x86_64"}});
    const Json game = {{"id", "g"}, {"install_folder", ".."}};  // the recorded path is not guarded
    EXPECT_EQ(library->path(game), fs::canonical(elsewhere));
    state->settings["install_dir"] = (data.path() / "new-root").string();
    EXPECT_EQ(library->path(game), fs::canonical(elsewhere));
    EXPECT_TRUE(library->installed(game));

    // An empty recorded path falls back to the install root.
    record("g", {{"path", ""}});
    // new-root/g was never created, so canonical would throw here. The result also shows that the
    // changed setting applies without a new Library.
    EXPECT_EQ(library->path({{"id", "g"}}), fs::weakly_canonical(data.path() / "new-root/g"));
}

TEST_F(LibraryTest, RecordedPathUnderTheHomeFolder) {
    const fs::path home = home_folder();
    record("g", {{"path", "~/Games/Some Game"}});
    // A leading ~ in a recorded path means the home folder, unlike the id "~" above, which names a
    // plain folder under the root.
    EXPECT_EQ(library->path({{"id", "g"}}), fs::weakly_canonical(home / "Games/Some Game"));
    record("h", {{"path", "~"}});
    EXPECT_EQ(library->path({{"id", "h"}}), fs::weakly_canonical(home));
}

TEST_F(LibraryTest, InstalledNeedsARecordAndAFolder) {
    const Json game = {{"id", "g"}};
    EXPECT_FALSE(library->installed(game));
    fs::create_directories(root / "g");
    EXPECT_FALSE(library->installed(game)) << "a folder without a record";
    record("g", installed_record(game, fs::canonical(root / "g")));
    EXPECT_TRUE(library->installed(game));
    fs::remove_all(root / "g");
    EXPECT_FALSE(library->installed(game)) << "a record whose folder was deleted";
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // check.
    std::ofstream(root / "g") << "a file, not a folder";
    EXPECT_FALSE(library->installed(game));
    // A record without a usable folder name is not installed, and does not throw.
    record("bad", {{"path", ""}});
    EXPECT_FALSE(library->installed({{"id", "bad"}, {"install_folder", "../x"}}));
}

TEST(InstalledRecord, HoldsExactlyTheFourFields) {
    const Json with = installed_record({{"id", "g"}, {"version", 3}}, "/games/g");
    // Whole objects are compared, so an extra field would fail too; the version stays the number
    // 3, not text.
    EXPECT_EQ(with, Json({{"version", 3},
                          {"path", "/games/g"},
                          {"os", CURRENT_OS},
                          {"architecture", current_architecture()}}));
    EXPECT_EQ(installed_record({{"id", "g"}}, "/games/g")["version"], "unknown");
}

}  // namespace
}  // namespace oxle
