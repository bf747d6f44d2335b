// Launching games against a real state folder, a loopback library server for
// prerequisites and runtimes, and real detached programs; Steam hand-overs go
// to a recording desktop.
#include <sys/stat.h>

#include <ctime>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/launch.hpp"
#include "install/library.hpp"
#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "launch_support.hpp"
#include "minecraft/minecraft_launcher.hpp"
#include "package/package_error.hpp"
#include "packages_support.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

namespace fs = std::filesystem;
using launch_test::RecordingDesktop;
using launch_test::StartRequest;
using launch_test::wait_for_file;
using launch_test::write_script;
using test::LibraryServer;
using test::make_zip;
using test::message_of;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A local date-time to the microsecond, with the fraction left out when zero.
const std::regex LAST_PLAYED(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?)");

// A stand-in Java for Minecraft launches: its arguments into the launch log,
// then a marker in its working folder.
constexpr const char* FAKE_JAVA =
    "#!/bin/sh\n"
    "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
    ": > java-ran\n";

// Fixture for the launch tests, built new for each one. A launch reads games below a temporary
// folder, asks the loopback server for packages and passes its start to the recording desktop.
// Members are destroyed in reverse order of declaration, so the library and packages go before the
// transport and state they were built from, and the temporary folder goes last.
class LaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StateOptions options;
        options.root = dir.path() / "data";
        // Nothing is created here by the fixture. The Java 8 test fills this folder in later to
        // act as a previous version's data.
        options.legacy = dir.path() / "v1";
        options.assets = dir.path() / "assets";
        state = std::make_unique<State>(options);
        // Launches look for games below this setting, so expected paths can be built from games()
        // and the entry's id.
        state->settings["install_dir"] = games().string();
        net = std::make_unique<Transport>(server.origin());
        library = std::make_unique<Library>(*state, *net);
    }

    fs::path games() const { return dir.path() / "Games"; }

    // A Launcher applying the rules of the OS `os`.
    std::unique_ptr<Launcher> launcher(const std::string& os = "linux") {
        // Replaces the fixture's Packages and so destroys the one passed to the previous launcher.
        // Finish with an earlier launcher before calling this again.
        packages = std::make_unique<Packages>(*net, *state, os);
        return std::make_unique<Launcher>(*library, *packages, desktop, os);
    }

    // Reads the saved file instead of state->recent, so a check proves that the launch reached the
    // disk. Tests that launch nothing read it too and rely on recent.json existing once the State
    // is built.
    Json recent_on_disk() const { return Json::parse(test::read_file(state->root / "recent.json")); }

    // An entry with the same executable for Linux and macOS, given relative to the game's own
    // folder, games()/quest. It has no Windows build.
    Json hosted(const std::string& executable) const {
        return {
            {"id", "quest"},
            {"type", "hosted"},
            {"builds", {{"linux", {{"executable", executable}}}, {"macos", {{"executable", executable}}}}}};
    }

    // Serves a catalogue as one object keyed by its kind: publish("runtimes", x) puts {"runtimes":
    // x} at api/runtimes.json.
    void publish(const std::string& kind, const Json& items) {
        server.put_json("api/" + kind + ".json", Json{{kind, items}});
    }

    test::TempFolder dir;
    LibraryServer server;
    std::unique_ptr<State> state;
    std::unique_ptr<Transport> net;
    std::unique_ptr<Library> library;
    std::unique_ptr<Packages> packages;
    // Programs really run by default, so scripts can prove their working folder and arguments by
    // the files they leave. A test that names a command this system lacks must turn that off.
    RecordingDesktop desktop{true};
    Job job{"launch:quest", "Launch · Quest", {}};
};

// ---- Steam

TEST_F(LaunchTest, SteamIdsDecideTheHandOver) {
    // The ID may be text or a number but must consist of digits. A steam_app_id that is present
    // wins even when empty, so {"", appid 440} is refused and does not fall back to 440.
    const struct {
        const char* name;
        Json fields;
        std::string url;  // empty: refused
    } cases[] = {
        {"text", {{"steam_app_id", "440"}}, "steam://rungameid/440"},
        {"number", {{"steam_app_id", 440}}, "steam://rungameid/440"},
        {"older key", {{"appid", 570}}, "steam://rungameid/570"},
        {"empty beats older key", {{"steam_app_id", ""}, {"appid", 440}}, ""},
        {"letters", {{"steam_app_id", "abc"}}, ""},
        {"negative", {{"steam_app_id", -440}}, ""},
        {"path", {{"steam_app_id", "440/../../x"}}, ""},
        {"absent", Json::object(), ""},
    };
    auto launch = launcher();
    for (const auto& c : cases) {
        // A separate id per case keeps an entry recorded by one case from satisfying or upsetting
        // the check of another.
        Json game = {{"id", std::string("steam-") + c.name}, {"type", "steam"}};
        game.update(c.fields);
        // The desktop is shared by the whole loop, so old hand-overs must go before the list is
        // compared.
        desktop.urls.clear();
        if (c.url.empty()) {
            EXPECT_EQ(message_of([&] { launch->launch(game); }), "Steam application ID is missing.")
                << c.name;
            EXPECT_TRUE(desktop.urls.empty()) << c.name;
            // A refusal must leave no trace in the recent list either, so the ID has to be checked
            // before the time is recorded.
            EXPECT_FALSE(recent_on_disk()["games"].contains(game["id"].get<std::string>())) << c.name;
        } else {
            launch->launch(game);
            EXPECT_THAT(desktop.urls, ElementsAre(c.url)) << c.name;
            const Json entry = recent_on_disk()["games"][game["id"].get<std::string>()];
            ASSERT_TRUE(entry.is_object()) << c.name;
            EXPECT_EQ(entry.size(), 1u);
            // The time comes from the real clock, so its shape is checked and not its value.
            EXPECT_TRUE(std::regex_match(entry["last_played"].get<std::string>(), LAST_PLAYED))
                << entry.dump();
        }
    }
    // Steam games go out as URLs. None of the cases may start a program directly.
    EXPECT_TRUE(desktop.starts.empty());
}

// ---- hosted games

TEST_F(LaunchTest, HostedProgramGainsExecuteBitsAndStartsInItsFolder) {
    const fs::path folder = games() / "quest";
    write_script(folder / "bin" / "run.sh", "pwd > ran.txt\n", /*executable=*/false);
    // An unusual mode shows that execute bits are added to what is there: 0640 with 0111 gives
    // 0751, where a fixed 0755 would also let others read the file.
    fs::permissions(folder / "bin" / "run.sh", fs::perms(0640));
    launcher()->launch(hosted("bin/run.sh"));

    ASSERT_TRUE(wait_for_file(folder / "bin" / "ran.txt"));
    EXPECT_EQ(test::read_file(folder / "bin" / "ran.txt"), (folder / "bin").string() + "\n");
    EXPECT_EQ(fs::status(folder / "bin" / "run.sh").permissions(), fs::perms(0751));
    ASSERT_EQ(desktop.starts.size(), 1u);
    EXPECT_THAT(desktop.starts[0].argv, ElementsAre((folder / "bin" / "run.sh").string()));
    // The working folder is the one that holds the program, bin, and not the root of the game.
    EXPECT_EQ(desktop.starts[0].cwd, folder / "bin");
    EXPECT_TRUE(desktop.starts[0].output.empty());  // output is not captured
    EXPECT_TRUE(recent_on_disk()["games"].contains("quest"));
}

// Each case must fail before the desktop is called and before anything is recorded, so the checks
// after the loop cover them all together.
TEST_F(LaunchTest, HostedFailuresRecordNothing) {
    write_file(games() / "quest" / "game.sh", "#!/bin/sh\n");
    // This file exists, so the absolute-path case is refused for its path and not because the file
    // is absent.
    write_file(dir.path() / "outside.sh", "#!/bin/sh\n");
    // The paths are checked by the same rules as package contents. That is why con.sh, a reserved
    // device name on Windows, is refused even by a Linux launcher.
    const struct {
        const char* name;
        Json game;
        std::string expected;
    } cases[] = {
        {"no executable",
         {{"id", "quest"}, {"builds", {{"linux", {{"download", "x"}}}}}},
         "No game executable is configured."},
        {"empty executable", hosted(""), "No game executable is configured."},
        {"no build", {{"id", "quest"}, {"type", "hosted"}}, "No game executable is configured."},
        {"missing file", hosted("missing.sh"), "Game executable was not found."},
        {"escaping", hosted("../outside.sh"), "Unsafe package path."},
        {"absolute", hosted((dir.path() / "outside.sh").string()), "Unsafe package path."},
        {"device name", hosted("con.sh"), "Unsupported Windows package filename."},
    };
    auto launch = launcher();
    for (const auto& c : cases) EXPECT_EQ(message_of([&] { launch->launch(c.game); }), c.expected) << c.name;
    EXPECT_TRUE(desktop.starts.empty());
    EXPECT_EQ(recent_on_disk()["games"], Json::object());
    // A refused path must not have been given execute bits on the way to the error.
    EXPECT_EQ(fs::status(dir.path() / "outside.sh").permissions() & fs::perms(0111), fs::perms::none);
}

TEST_F(LaunchTest, DeletedInstallationCannotStart) {
    write_script(games() / "quest" / "game.sh", ": > ran\n");
    // The saved record still calls the game installed after its folder is gone. The launch must go
    // by the disk and not by this record.
    state->save_installed({{"games", {{"quest", {{"path", (games() / "quest").string()}}}}}});
    fs::remove_all(games() / "quest");
    EXPECT_EQ(message_of([&] { launcher()->launch(hosted("game.sh")); }), "Game executable was not found.");
}

// The desktop notes the request and then throws, so this pins the order: a game counts as played
// only after its start has succeeded.
TEST_F(LaunchTest, DesktopFailurePropagatesAndRecordsNothing) {
    write_script(games() / "quest" / "game.sh", ": > ran\n");
    desktop.failure = "Could not start game.sh.";
    EXPECT_EQ(message_of([&] { launcher()->launch(hosted("game.sh")); }), "Could not start game.sh.");
    EXPECT_FALSE(recent_on_disk()["games"].contains("quest"));
}

TEST(HostedStart, BundlesOpenOnMacOnly) {
    // The paths need not exist, because hosted_start works out the command from the name and the
    // OS alone.
    const fs::path bundle = "/Games/quest/Quest.app";
    const fs::path inner = bundle / "Contents" / "MacOS" / "Quest";
    // Only a path that itself ends in .app on macOS goes through open, with no working folder. A
    // program inside a bundle, a bundle on Linux and the longer suffix .apple are all started
    // directly from their parent folder.
    const struct {
        fs::path program;
        std::string os;
        std::vector<std::string> argv;
        fs::path cwd;
    } cases[] = {
        {bundle, "macos", {"open", bundle.string()}, {}},
        {inner, "macos", {inner.string()}, inner.parent_path()},
        {bundle, "linux", {bundle.string()}, bundle.parent_path()},
        {"/Games/quest/Quest.apple", "macos", {"/Games/quest/Quest.apple"}, "/Games/quest"},
    };
    for (const auto& c : cases) {
        const HostedStart start = hosted_start(c.program, c.os);
        EXPECT_EQ(start.argv, c.argv) << c.program << " " << c.os;
        EXPECT_EQ(start.cwd, c.cwd) << c.program << " " << c.os;
    }
}

TEST_F(LaunchTest, MacBundleIsOpenedAndKeepsItsPermissions) {
    desktop.really_start = false;  // "open" is not this system's command
    fs::create_directories(games() / "quest" / "Quest.app" / "Contents");
    write_file(games() / "quest" / "tool", "#!/bin/sh\n");
    // No execute bits to begin with, so a launch that added them would show up in the last check.
    fs::permissions(games() / "quest" / "tool", fs::perms(0644));
    auto launch = launcher("macos");
    launch->launch(hosted("Quest.app"));
    launch->launch(hosted("tool"));
    ASSERT_EQ(desktop.starts.size(), 2u);
    EXPECT_THAT(desktop.starts[0].argv, ElementsAre("open", (games() / "quest" / "Quest.app").string()));
    EXPECT_THAT(desktop.starts[1].argv, ElementsAre((games() / "quest" / "tool").string()));
    // With the macOS rules the mode stays 0644, whereas the Linux rules add the execute bits.
    EXPECT_EQ(fs::status(games() / "quest" / "tool").permissions(), fs::perms(0644));
}

// ---- recently played

TEST(LocalIsoTime, MicrosecondsAndWholeSeconds) {
    // The moment is built from local calendar fields, so the expected text holds in whatever time
    // zone the tests run. tm_year counts from 1900 and tm_mon from 0, so month 2 is March.
    std::tm local{};
    local.tm_year = 2026 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    local.tm_isdst = -1;
    const auto base = std::chrono::system_clock::from_time_t(std::mktime(&local));
    using std::chrono::microseconds;
    EXPECT_EQ(local_iso_time(base), "2026-03-04T05:06:07");
    EXPECT_EQ(local_iso_time(base + microseconds(123456)), "2026-03-04T05:06:07.123456");
    // The fraction is padded to six digits: 5 microseconds print as .000005, not .5.
    EXPECT_EQ(local_iso_time(base + microseconds(5)), "2026-03-04T05:06:07.000005");
    EXPECT_EQ(local_iso_time(base + microseconds(999999)), "2026-03-04T05:06:07.999999");
    // Finer parts are cut off, not rounded: 1500 nanoseconds are 1.5 microseconds and print as
    // .000001.
    EXPECT_EQ(local_iso_time(base + std::chrono::nanoseconds(1500)), "2026-03-04T05:06:07.000001");
}

TEST_F(LaunchTest, LaterLaunchReplacesTheTimeAndKeepsOtherGames) {
    // Set in memory only. Finding "other" and "kept" on disk afterwards shows that recording a
    // game saves the whole document and not just its own entry.
    state->recent = {{"games", {{"other", {{"last_played", "2020-01-01T00:00:00"}}}}}, {"kept", true}};
    const auto first = std::chrono::system_clock::now();
    record_played(*state, "quest", first);
    // One microsecond is the smallest step the text can show, so the two times differ without any
    // waiting.
    record_played(*state, "quest", first + std::chrono::microseconds(1));
    const Json disk = recent_on_disk();
    EXPECT_EQ(disk, state->recent);
    EXPECT_EQ(disk["kept"], true);
    EXPECT_EQ(disk["games"]["other"]["last_played"], "2020-01-01T00:00:00");
    EXPECT_EQ(disk["games"]["quest"],
              Json({{"last_played", local_iso_time(first + std::chrono::microseconds(1))}}));
    // Every document was saved with it.
    EXPECT_TRUE(fs::exists(state->root / "settings.json"));
    EXPECT_TRUE(fs::exists(state->root / "favourites.json"));
}

// Covers two unusable shapes, no "games" key at all and a "games" that is an array. Both must be
// turned into an object before an entry can be stored by id.
TEST_F(LaunchTest, RecentListIsCreatedWhenMissing) {
    state->recent = Json::object();
    record_played(*state, "quest");
    EXPECT_TRUE(recent_on_disk()["games"]["quest"]["last_played"].is_string());
    state->recent = {{"games", Json::array()}};
    record_played(*state, "quest");
    EXPECT_TRUE(recent_on_disk()["games"]["quest"]["last_played"].is_string());
}

// Fails for recent.json alone, as a full disk would, and passes other files to the real writer. A
// save can therefore break off with some documents already written.
class FailingWriter : public FileWriter {
  public:
    void replace(const fs::path& path, std::string_view bytes) override {
        if (path.filename() == "recent.json")
            throw std::system_error(ENOSPC, std::generic_category(), "write");
        FileWriter::replace(path, bytes);
    }
};

TEST_F(LaunchTest, FailedSaveLeavesMemoryAsOnDisk) {
    // The first save uses the normal writer, so memory and disk agree on a known entry before the
    // failure.
    record_played(*state, "quest");
    const Json before = state->recent;
    state->writer = std::make_shared<FailingWriter>();
    // An hour ahead, so the new time surely differs from the old one and would be noticed if it
    // stayed in memory.
    EXPECT_THROW(record_played(*state, "quest", std::chrono::system_clock::now() + std::chrono::hours(1)),
                 std::system_error);
    // The change must be undone in memory when the save throws; otherwise a later successful save
    // would write a launch that had been reported as failed.
    EXPECT_EQ(state->recent, before);
    EXPECT_EQ(recent_on_disk(), before);
}

// ---- Minecraft and preparing a launch

class MinecraftLaunchTest : public LaunchTest {
  protected:
    Json game() const { return {{"id", "mc"}, {"name", "Minecraft"}, {"type", "minecraft"}}; }
    fs::path instance() const { return games() / "mc"; }

    void write_instance(const Json& runtime = {{"version", "17"}}) {
        write_file(instance() / "client.jar", "jar");
        write_file(instance() / "instance.json", Json({{"name", "Lab"},
                                                       {"working_directory", "game"},
                                                       {"runtime", runtime},
                                                       {"launch",
                                                        {{"classpath", {"client.jar"}},
                                                         {"main_class", "Main"},
                                                         {"game_args", {"--username", "{username}"}}}}})
                                                     .dump());
    }

    static std::string runtime_zip() {
        // Built once, so the bytes a test serves and the checksum in runtime_item() come from the
        // same archive. The modes are Unix ones for a folder and an executable file; bin/java must
        // come out executable or it could not be started.
        static const std::string bytes = make_zip({{"bin/", "", 040755}, {"bin/java", FAKE_JAVA, 0100755}});
        return bytes;
    }

    // A runtime that is found by its alias "17", downloaded, unpacked and then recognised by
    // bin/java in its install folder. That last rule also decides whether a later launch must
    // download again.
    Json runtime_item() const {
        return {
            {"aliases", {"17"}},
            {"package",
             {{"url", LibraryServer::address("runtimes/java17.zip")}, {"sha256", sha256_hex(runtime_zip())}}},
            {"detect", {{"type", "file_exists"}, {"path", "{install_dir}/bin/java"}}},
            {"steps", {{{"type", "extract_zip"}}}}};
    }
};

TEST_F(MinecraftLaunchTest, PlayEnsuresTheRuntimeAndStartsJavaWithThePlayerName) {
    write_instance();
    server.put("runtimes/java17.zip", runtime_zip());
    publish("runtimes", {{"java17", runtime_item()}});
    state->settings["minecraft_username"] = "Steve";

    launcher()->prepare_launch(game(), job);
    ASSERT_TRUE(wait_for_file(instance() / "game" / "java-ran"));

    const fs::path runtime = state->root / "dependencies" / "minecraft" / "java17";
    ASSERT_EQ(desktop.starts.size(), 1u);
    const StartRequest& start = desktop.starts[0];
    EXPECT_THAT(start.argv, ElementsAre((runtime / "bin" / "java").string(), "-cp",
                                        (instance() / "client.jar").string(), "Main", "--username", "Steve"));
    EXPECT_EQ(start.cwd, instance() / "game");
    // The log begins with a header line naming the instance, followed by what the program printed.
    // "Lab" is the manifest's name, not the entry's "Minecraft".
    EXPECT_EQ(test::read_file(start.output),
              "Oxle Minecraft launch: Lab\narg:-cp\narg:" + (instance() / "client.jar").string() +
                  "\narg:Main\narg:--username\narg:Steve\n");
    EXPECT_TRUE(recent_on_disk()["games"].contains("mc"));

    // The second Play finds the runtime present and downloads nothing.
    fs::remove(instance() / "game" / "java-ran");
    launcher()->prepare_launch(game(), job);
    ASSERT_TRUE(wait_for_file(instance() / "game" / "java-ran"));
    EXPECT_EQ(server.count("runtimes/java17.zip"), 1);
    EXPECT_EQ(desktop.starts.size(), 2u);
}

TEST_F(MinecraftLaunchTest, DeletedInstanceReportsTheMissingManifest) {
    // The runtime is on offer, so the missing manifest is the only thing that can stop this
    // launch.
    publish("runtimes", {{"java17", runtime_item()}});
    EXPECT_EQ(message_of([&] { launcher()->prepare_launch(game(), job); }),
              "Minecraft instance manifest was not found:\n" + (instance() / "instance.json").string());
    EXPECT_TRUE(desktop.starts.empty());
    EXPECT_FALSE(recent_on_disk()["games"].contains("mc"));
}

TEST_F(MinecraftLaunchTest, WindowsReusesThePreviousVersionsJava8) {
    write_instance({{"version", "8"}});
    const fs::path previous = dir.path() / "v1" / "dependencies" / "minecraft" / "java8";
    Json entry = game();
    // The entry names its runtime by an alias, which has to resolve to the item java8.
    entry["runtime"] = "java-8";
    Json item = runtime_item();
    item["aliases"] = {"java-8"};
    // An "all" rule with no parts holds on an empty disk, so the runtime counts as present and no
    // archive has to be served for it.
    item["detect"] = {{"type", "all"}, {"rules", Json::array()}};
    publish("runtimes", {{"java8", item}});

    // Without the previous version's folder the runtime is ensured through the server.
    auto launch = launcher("windows");
    const Json manifest = load_instance(instance());
    EXPECT_EQ(launch->minecraft_runtime(entry, manifest, job),
              state->root / "dependencies" / "minecraft" / "java8");
    EXPECT_EQ(server.count("api/runtimes.json"), 1);

    // With it, nothing is looked up.
    write_file(previous / "bin" / "java.exe", "MZ");
    // A new launcher comes with a new Packages, so the unchanged request count cannot be due to
    // something the first one remembered.
    auto fresh = launcher("windows");
    EXPECT_EQ(fresh->minecraft_runtime(entry, manifest, job), previous);
    EXPECT_EQ(server.count("api/runtimes.json"), 1);

    // Other systems, and other identities, never use it.
    EXPECT_NE(launcher("linux")->minecraft_runtime(entry, manifest, job), previous);
    Json seventeen = entry;
    // The manifest still asks for version 8, so getting java17 shows that the entry's own runtime
    // takes precedence.
    seventeen["runtime"] = "java17";
    publish("runtimes", {{"java17", runtime_item()}});
    // Unlike the java8 item, this one is detected by a real file, so its archive must be there to
    // download.
    server.put("runtimes/java17.zip", runtime_zip());
    EXPECT_EQ(launcher("windows")->minecraft_runtime(seventeen, load_instance(instance()), job),
              state->root / "dependencies" / "minecraft" / "java17");
}

TEST_F(LaunchTest, PrerequisiteRemovedSinceInstallationIsRestoredBeforeTheGameStarts) {
    const std::string zip = make_zip({{"present.txt", "yes", 0100644}});
    server.put("dependencies/vc.zip", zip);
    publish(
        "dependencies",
        {{"vc",
          {{"package", {{"url", LibraryServer::address("dependencies/vc.zip")}, {"sha256", sha256_hex(zip)}}},
           {"detect", {{"type", "file_exists"}, {"path", "{install_dir}/present.txt"}}},
           {"steps", {{{"type", "extract_zip"}}}}}}});
    // The file that the detect rule looks for. Deleting its folder makes the prerequisite count as
    // missing again.
    const fs::path marker = state->root / "dependencies" / "managed" / "vc" / "present.txt";
    write_script(games() / "quest" / "game.sh", ": > ran\n");
    Json game = hosted("game.sh");
    game["dependencies"] = {"vc"};
    std::vector<bool> present_at_start;
    // Runs inside the desktop's start call, so it samples the marker at the moment of starting. A
    // check after the launch could not tell whether the restore came first.
    desktop.on_start = [&] { present_at_start.push_back(fs::exists(marker)); };

    auto launch = launcher();
    launch->prepare_launch(game, job);
    fs::remove_all(marker.parent_path());
    launch->prepare_launch(game, job);
    EXPECT_THAT(present_at_start, ElementsAre(true, true));
    // One download for the first launch and one for the restore.
    EXPECT_EQ(server.count("dependencies/vc.zip"), 2);

    // A build's own (empty) list wins over the entry's.
    game["builds"]["linux"]["dependencies"] = Json::array();
    fs::remove_all(marker.parent_path());
    launch->prepare_launch(game, job);
    // Still two although the folder is gone: the empty list means there is nothing to ensure, and
    // the game starts without it.
    EXPECT_EQ(server.count("dependencies/vc.zip"), 2);
}

TEST_F(LaunchTest, FailedPrerequisiteOrCancelStartsNothing) {
    write_script(games() / "quest" / "game.sh", ": > ran\n");
    // The list itself can be fetched but is empty, so the error is about the unknown name and not
    // about a failed request.
    publish("dependencies", Json::object());
    Json game = hosted("game.sh");
    game["dependencies"] = {"missing"};
    auto launch = launcher();
    EXPECT_EQ(message_of([&] { launch->prepare_launch(game, job); }),
              "No valid server definition for dependencies: missing.");

    // The second entry has no prerequisites, so the cancel must be noticed even when there is
    // nothing to install.
    job.cancel();
    EXPECT_THROW(launch->prepare_launch(hosted("game.sh"), job), Cancelled);
    // Covers both failures: neither the unknown prerequisite nor the cancelled job may reach the
    // desktop.
    EXPECT_TRUE(desktop.starts.empty());
    EXPECT_EQ(recent_on_disk()["games"], Json::object());
}

}  // namespace
}  // namespace oxle
