#include <gtest/gtest.h>

#include <map>

#include "state/state.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"

namespace oxle {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Everything under one private folder: the two data roots, the program's
// assets folder and the home folder.
class StateTest : public testing::Test {
  protected:
    StateTest() : home_env_("HOME", (dir_.path() / "home").string()) {}

    StateOptions options() {
        StateOptions o;
        o.root = v2();
        o.legacy = v1();
        o.assets = dir_.path() / "assets";
        return o;
    }
    std::unique_ptr<State> make() { return std::make_unique<State>(options()); }

    fs::path v1() const { return dir_.path() / "v1"; }
    fs::path v2() const { return dir_.path() / "v2"; }
    fs::path home() const { return dir_.path() / "home"; }

    Json defaults() const {
        Json d = Json::object();
        d["origin"] = OXLE_PUBLIC_ORIGIN;
        d["install_dir"] = (home() / "OxleGameLibrary" / "Games").string();
        d["minecraft_username"] = "Player";
        d["limit_kib"] = 0;
        d["close_to_tray"] = false;
        return d;
    }

    // Every file under `folder` with its bytes.
    static std::map<std::string, std::string> snapshot(const fs::path& folder) {
        std::map<std::string, std::string> out;
        if (!fs::exists(folder)) {
            return out;
        }
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            out[fs::relative(entry.path(), folder).string()] =
                entry.is_regular_file() ? read_file(entry.path()) : std::string("<dir>");
        }
        return out;
    }

    static Json file(const fs::path& path) { return Json::parse(read_file(path)); }

    test::TempFolder dir_;
    test::ScopedEnv home_env_;
};

const Json EMPTY_INSTALLED = {{"games", Json::object()}};
const Json EMPTY_FAVOURITES = {{"games", Json::array()}};
const Json EMPTY_RECENT = {{"games", Json::object()}};

TEST_F(StateTest, FirstStartWithoutFirstVersionWritesEmptyDocumentsAndDefaults) {
    auto state = make();
    EXPECT_EQ(state->root, v2());
    EXPECT_EQ(state->legacy, v1());
    EXPECT_FALSE(fs::exists(v1())) << "the first version's folder must never be created";

    fs::path backup = v2() / "v1-import-backup";
    EXPECT_EQ(file(backup / "config.json"), Json::object());
    EXPECT_EQ(file(backup / "installed.json"), EMPTY_INSTALLED);
    EXPECT_EQ(file(backup / "favourites.json"), EMPTY_FAVOURITES);
    EXPECT_EQ(file(backup / "recent.json"), EMPTY_RECENT);
    EXPECT_EQ(file(v2() / "installed.json"), EMPTY_INSTALLED);
    EXPECT_EQ(file(v2() / "favourites.json"), EMPTY_FAVOURITES);
    EXPECT_EQ(file(v2() / "recent.json"), EMPTY_RECENT);
    // Defaults in their fixed order, written exactly as every document is.
    EXPECT_EQ(read_file(v2() / "settings.json"), dump_document(defaults()));
    EXPECT_EQ(state->settings.dump(), defaults().dump());
    EXPECT_EQ(state->installed, EMPTY_INSTALLED);
    EXPECT_EQ(state->favourites, EMPTY_FAVOURITES);
    EXPECT_EQ(state->recent, EMPTY_RECENT);
}

TEST_F(StateTest, ImportTakesTwoSettingsAndTheListsWithoutTouchingTheFirstVersion) {
    write_file(
        v1() / "config.json",
        R"({"install_dir": "/games/v1", "minecraft_username": "Steve", "origin": "https://old.example", "limit_kib": 5})");
    write_file(v1() / "favourites.json", "\xEF\xBB\xBF{\"games\": [\"b\", \"a\"]}");
    write_file(v1() / "installed.json", R"({"games": {"g1": {"path": "/games/v1/g1"}}})");
    write_file(v1() / "unrelated.txt", "left alone");
    auto before = snapshot(v1());
    auto v1_time = fs::last_write_time(v1() / "config.json");

    auto state = make();

    EXPECT_EQ(snapshot(v1()), before);
    EXPECT_EQ(fs::last_write_time(v1() / "config.json"), v1_time);
    EXPECT_EQ(state->settings["install_dir"], "/games/v1");
    EXPECT_EQ(state->settings["minecraft_username"], "Steve");
    EXPECT_EQ(state->settings["origin"], OXLE_PUBLIC_ORIGIN) << "only two v1 settings are taken";
    EXPECT_EQ(state->settings["limit_kib"], 0);
    EXPECT_EQ(state->favourites["games"], Json::array({"b", "a"}));
    EXPECT_EQ(state->installed["games"]["g1"]["path"], "/games/v1/g1");
    EXPECT_EQ(file(v2() / "v1-import-backup" / "config.json")["limit_kib"], 5);
    EXPECT_FALSE(fs::exists(v2() / "v1-import-backup" / "unrelated.txt"));
    EXPECT_FALSE(fs::exists(v2() / "config.json"));
}

TEST_F(StateTest, ImportNeverReplacesAVersionTwoDocument) {
    write_file(v1() / "installed.json", R"({"games": {"old": {}}})");
    std::string mine = R"({"games": {"new": {}}})";
    write_file(v2() / "installed.json", mine);

    auto state = make();

    EXPECT_EQ(read_file(v2() / "installed.json"), mine);
    EXPECT_EQ(state->installed["games"].count("new"), 1u);
    EXPECT_EQ(file(v2() / "v1-import-backup" / "installed.json")["games"].count("old"), 1u);
}

TEST_F(StateTest, ImportRunsOnceAndNeverAgain) {
    write_file(v1() / "config.json", R"({"install_dir": "/games/first"})");
    make();
    auto after_first = snapshot(v2());

    write_file(v1() / "config.json", R"({"install_dir": "/games/second"})");
    write_file(v1() / "favourites.json", R"({"games": ["late"]})");
    auto state = make();

    EXPECT_EQ(state->settings["install_dir"], "/games/first");
    EXPECT_EQ(state->favourites, EMPTY_FAVOURITES);
    EXPECT_EQ(snapshot(v2()), after_first);
}

TEST_F(StateTest, ImportStoppedByAnUnreadableFileRunsAgainAndKeepsWhatWasCopied) {
    write_file(v1() / "installed.json", R"({"games": {"g": {}}})");
    write_file(v1() / "recent.json", "{not json");
    try {
        make();
        FAIL() << "construction succeeded";
    } catch (const StateError& error) {
        EXPECT_STREQ(error.what(), "Could not read recent.json; the file was left unchanged.");
    }
    EXPECT_FALSE(fs::exists(v2() / "settings.json"));
    EXPECT_TRUE(fs::exists(v2() / "installed.json"));
    EXPECT_EQ(read_file(v1() / "recent.json"), "{not json");

    // The user changed the copied record meanwhile; the second import keeps it.
    write_file(v2() / "installed.json", R"({"games": {"mine": {}}})");
    write_file(v1() / "recent.json", R"({"games": {"g": {"last_played": "2024-01-01T10:00:00"}}})");
    auto state = make();
    EXPECT_EQ(state->installed["games"].count("mine"), 1u);
    EXPECT_EQ(state->recent["games"]["g"]["last_played"], "2024-01-01T10:00:00");
    EXPECT_TRUE(fs::exists(v2() / "settings.json"));
}

TEST_F(StateTest, SettingsFileOverlaysDefaultsAndKeepsUnknownKeys) {
    write_file(v2() / "settings.json", R"({"extra": {"x": 1}, "limit_kib": 250, "username": "ann"})");
    auto state = make();
    EXPECT_EQ(state->settings["close_to_tray"], false);
    EXPECT_EQ(state->settings["limit_kib"], 250);
    EXPECT_FALSE(fs::exists(v2() / "v1-import-backup")) << "no import while settings.json exists";

    state->save();
    Json saved = parse_json_limited(read_file(v2() / "settings.json"));
    std::vector<std::string> keys;
    for (auto it = saved.begin(); it != saved.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"origin", "install_dir", "minecraft_username", "limit_kib",
                                              "close_to_tray", "extra", "username"}));
    EXPECT_EQ(saved["extra"], Json({{"x", 1}}));
}

struct BadDocument {
    std::string name;
    std::string bytes;
    std::string message;
};

class StateBadDocument : public StateTest, public testing::WithParamInterface<BadDocument> {};

TEST_P(StateBadDocument, StopsTheStartAndLeavesTheFileAlone) {
    write_file(v2() / "settings.json", "{}");
    write_file(v2() / GetParam().name, GetParam().bytes);
    try {
        make();
        FAIL() << "construction succeeded";
    } catch (const StateError& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
    EXPECT_EQ(read_file(v2() / GetParam().name), GetParam().bytes);
    EXPECT_FALSE(fs::exists(v2() / (GetParam().name + ".tmp")));
}

const std::string CORRUPT_RECENT = "Could not read recent.json; the file was left unchanged.";

INSTANTIATE_TEST_SUITE_P(
    Documents, StateBadDocument,
    testing::Values(
        BadDocument{"recent.json", "{\"games\": {", CORRUPT_RECENT},
        BadDocument{"recent.json", "", CORRUPT_RECENT},
        BadDocument{"recent.json", "{\"games\": \"\xC3\x28\"}", CORRUPT_RECENT},
        BadDocument{"recent.json", std::string(100, '[') + std::string(100, ']'), CORRUPT_RECENT},
        BadDocument{"installed.json", "\xFF\xFE{}",
                    "Could not read installed.json; the file was left unchanged."},
        BadDocument{"favourites.json", "nul", "Could not read favourites.json; the file was left unchanged."},
        BadDocument{"settings.json", "{\"a\": [1,}",
                    "Could not read settings.json; the file was left unchanged."},
        BadDocument{"settings.json", "[]",
                    "settings.json does not hold a settings object; the file was left unchanged."}),
    [](const auto& info) { return std::to_string(info.index); });

TEST_F(StateTest, UnreadableFolderInPlaceOfADocumentIsReported) {
    write_file(v2() / "settings.json", "{}");
    fs::create_directories(v2() / "favourites.json");
    EXPECT_THROW(
        {
            try {
                make();
            } catch (const StateError& error) {
                EXPECT_STREQ(error.what(), "Could not read favourites.json; the file was left unchanged.");
                throw;
            }
        },
        StateError);
}

TEST_F(StateTest, ReadJsonReturnsAnIndependentCopyOfTheFallback) {
    const Json fallback = {{"games", Json::array()}};
    Json got = read_json(dir_.path() / "absent.json", fallback);
    got["games"].push_back("x");
    EXPECT_EQ(fallback["games"].size(), 0u);
}

TEST_F(StateTest, ReadJsonSkipsByteOrderMark) {
    write_file(dir_.path() / "bom.json", "\xEF\xBB\xBF{\"name\": \"Zo\xC3\xAB\"}");
    EXPECT_EQ(read_json(dir_.path() / "bom.json", Json::object())["name"], "Zo\xC3\xAB");
}

struct OriginCase {
    std::string name;
    std::optional<std::string> server_json;  // nullopt: no file
    std::string result;                      // origin, or the failure message
    bool ok;
};

class DefaultOrigin : public testing::TestWithParam<OriginCase> {};

TEST_P(DefaultOrigin, ReadsValidatesAndRequiresHttps) {
    test::TempFolder assets;
    if (GetParam().server_json) {
        write_file(assets.path() / "server.json", *GetParam().server_json);
    }
    if (GetParam().ok) {
        EXPECT_EQ(default_origin(assets.path()), GetParam().result);
        return;
    }
    try {
        default_origin(assets.path());
        FAIL() << "accepted";
    } catch (const std::exception& error) {
        EXPECT_EQ(error.what(), GetParam().result);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ServerJson, DefaultOrigin,
    testing::Values(
        OriginCase{"absent", std::nullopt, OXLE_PUBLIC_ORIGIN, true},
        OriginCase{"bundled", R"({"origin": " https://games.example.org/ "})", "https://games.example.org",
                   true},
        OriginCase{"bom", "\xEF\xBB\xBF{\"origin\": \"https://a.example\"}", "https://a.example", true},
        OriginCase{"plain_http_here", R"({"origin": "http://127.0.0.1:8097"})",
                   "The bundled public server address must use HTTPS.", false},
        OriginCase{"plain_http_remote", R"({"origin": "http://games.example.org"})", ORIGIN_HTTPS_MESSAGE,
                   false},
        OriginCase{"with_path", R"({"origin": "https://games.example.org/lib"})", ORIGIN_ONLY_MESSAGE, false},
        OriginCase{"no_origin", R"({"server": "https://games.example.org"})",
                   "The bundled server.json must hold an \"origin\" text.", false},
        OriginCase{"not_text", R"({"origin": 7})", "The bundled server.json must hold an \"origin\" text.",
                   false},
        OriginCase{"corrupt", "{", "Could not read server.json; the file was left unchanged.", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(StateTest, BrokenServerJsonStopsTheStartEvenWithStoredOrigin) {
    write_file(v2() / "settings.json", R"({"origin": "https://stored.example"})");
    write_file(dir_.path() / "assets" / "server.json", R"({"origin": "http://remote.example"})");
    EXPECT_THROW(make(), OriginError);
}

TEST_F(StateTest, StoredOriginWinsOverTheDefault) {
    write_file(v2() / "settings.json", R"({"origin": "http://127.0.0.1:8097"})");
    EXPECT_EQ(make()->settings["origin"], "http://127.0.0.1:8097");
}

struct AccountCase {
    std::string origin;
    Json user;
    std::string folder;
};

class AccountFolder : public testing::TestWithParam<AccountCase> {};

TEST_P(AccountFolder, IsTheShortDigestOfOriginAndId) {
    EXPECT_EQ(State::account_folder_name(GetParam().origin, GetParam().user), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(
    Accounts, AccountFolder,
    testing::Values(
        AccountCase{"http://127.0.0.1:8097", {{"id", 1}}, "abb9b493d779e8417fcfecd4"},
        AccountCase{"http://127.0.0.1:8097", {{"id", "1"}, {"username", "x"}}, "abb9b493d779e8417fcfecd4"},
        // sha256("http://127.0.0.1:8097:2") and sha256("https://a.example:1")
        AccountCase{"http://127.0.0.1:8097", {{"id", 2}}, "5afbdc9858dac9302b91b195"},
        AccountCase{"https://a.example", {{"id", 1}}, "d169d5ec2cd58390748acc70"}));

TEST_F(StateTest, AccountFileCreatesTheFolderAndRefusesUsersWithoutId) {
    write_file(v2() / "settings.json", R"({"origin": "http://127.0.0.1:8097"})");
    auto state = make();
    fs::path path = state->account_file(Json{{"id", 1}}, "draft.json");
    EXPECT_EQ(path, v2() / "accounts" / "abb9b493d779e8417fcfecd4" / "draft.json");
    EXPECT_TRUE(fs::is_directory(path.parent_path()));
    EXPECT_FALSE(fs::exists(path));
    for (const Json& user : {Json::object(), Json{{"id", nullptr}}, Json{{"id", true}}, Json::array()}) {
        EXPECT_THROW(state->account_file(user, "draft.json"), StateError) << user.dump();
    }
}

}  // namespace
}  // namespace oxle
