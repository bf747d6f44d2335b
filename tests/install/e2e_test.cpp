// Installing, updating, launching and uninstalling the demo library's games
// end to end: the real library server with its demo content, a transport
// signed in as the demo member over loopback, a state in a private data
// folder, the job queue, and programs that really start.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "e2e_fixture.hpp"
#include "install/launch.hpp"
#include "install/library.hpp"
#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "launch_support.hpp"
#include "package/catalog.hpp"
#include "package/verify.hpp"
#include "state/state.hpp"
#include "support/demo_server.hpp"
#include "transport/transport.hpp"

namespace oxle::e2e {
namespace {

using launch_test::StartRequest;

// The demo's native games for Linux: one with a prerequisite, one whose
// build is chosen by processor, and one shipped as a single file.
struct HostedCase {
    const char* id;
    // Selects the checks on the managed prerequisite folder; for the other games that folder must
    // not exist after installing.
    bool needs_prerequisite;
    // Set for a build whose download is the program itself. It turns off the comparison of execute
    // bits, which such a package does not carry.
    bool single_file;
};
const HostedCase HOSTED[] = {
    {"circuit-sage", true, false},
    {"lumen-caves", false, false},
    {"quiet-orbit", false, true},
};
// Names the case in test listings by the game alone.
void PrintTo(const HostedCase& c, std::ostream* out) {
    *out << c.id;
}
// GoogleTest allows letters, digits and underscores in these names, so "circuit-sage" becomes
// "circuit_sage".
std::string case_name(const ::testing::TestParamInfo<HostedCase>& info) {
    std::string name = info.param.id;
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// Runs the tests below once for each entry of HOSTED. The helpers derive the folder, the program
// and the log line from the parameter and the live catalogue, so a test needs no paths of its own.
class HostedGame : public EndToEnd, public ::testing::WithParamInterface<HostedCase> {
  protected:
    Json game() const { return entry(GetParam().id); }
    fs::path folder() const { return games_root() / GetParam().id; }
    // The line the demo game appends to "launches.log" beside itself at each start.
    std::string start_line() const {
        // Nothing follows the colon and space because the game is started without arguments; an
        // extra one would change the line and fail the launch test.
        return game().at("name").get<std::string>() + " started on linux with arguments: \n";
    }
    // build_for picks the build for this computer, which matters for the game whose executable
    // depends on the processor.
    fs::path program() const { return folder() / build_for(game()).at("executable").get<std::string>(); }
};

TEST_P(HostedGame, InstallsAfterItsPrerequisitesWithExactlyThePackagesFiles) {
    const Json game = this->game();
    // Taken before installing, so that the comparison at the end catches a write to the settings,
    // favourites or recently played documents.
    const auto others = other_documents();
    ASSERT_NO_FATAL_FAILURE(install_ok(game));

    // The game folder holds the package and nothing else, owner-only as staged.
    const Tree package = package_tree(game);
    EXPECT_TRUE(package.contains(build_for(game).at("executable").get<std::string>()))
        << "a package without its program";
    // Modes are compared for archives alone. The tree of a single-file package has "?:" in place
    // of the bits, and the folder has to be read the same way to match.
    EXPECT_EQ(tree_of(folder(), !GetParam().single_file), package);
    EXPECT_EQ(fs::status(folder()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(names_in(games_root()), std::set<std::string>{GetParam().id})
        << "nothing beside the new folder";

    // installed.json on disk and in memory hold exactly the new record.
    const Json expected{{"games", {{GetParam().id, expected_record(game, folder())}}}};
    EXPECT_EQ(installed_file(), expected);
    {
        // The in-memory document is read under the lock because the queue's threads share the
        // state.
        std::lock_guard guard(state->lock);
        EXPECT_EQ(state->installed, expected);
    }
    EXPECT_TRUE(library->installed(game));

    if (GetParam().needs_prerequisite) {
        // The installer ran in its folder, so the server's detection rule now holds.
        const Json definition = manifest("dependencies").at(PREREQUISITE);
        // The rule from the manifest is evaluated with this test's own folders as the placeholder
        // values, so it looks at the installation made here.
        const ExpansionPlaceholders values{prerequisite_folder(), data_root(), data_root() / "temp"};
        EXPECT_TRUE(detect_rule(definition.at("detect"), values));
        EXPECT_EQ(read_file(prerequisite_folder() / "installed.txt"), "installed with arguments: --quiet\n");
        Tree expected_prerequisite = zip_tree(served(definition.at("package").at("url")));
        // The installer wrote this text, so the archive does not list it. Passing 0 as the mode
        // expects "000:", a file without execute bits.
        expected_prerequisite["installed.txt"] = file_entry("installed with arguments: --quiet\n", 0);
        EXPECT_EQ(tree_of(prerequisite_folder()), expected_prerequisite);
        // The set has "managed" alone, so a "minecraft" runtime folder beside it would fail here
        // as well.
        EXPECT_EQ(names_in(data_root() / "dependencies"), std::set<std::string>{"managed"});
    } else {
        EXPECT_FALSE(fs::exists(data_root() / "dependencies" / "managed" / PREREQUISITE));
    }
    EXPECT_FALSE(fs::exists(runtimes_folder())) << "a native game needs no Java runtime";
    EXPECT_EQ(other_documents(), others);
    EXPECT_TRUE(desktop.starts.empty()) << "installing starts nothing";
    expect_no_leftovers();
}

TEST_P(HostedGame, UpdateKeepsTheOldFolderAsTheOneBackupAndRecordsTheNewVersion) {
    const Json first = game();
    ASSERT_NO_FATAL_FAILURE(install_ok(first));
    // Local changes show which folder is which afterwards.
    write_file(folder() / "notes.txt", "written by the member before the update\n");
    // A marker: installing the prerequisite again would clean its folder, so finding this file
    // after the update proves that the step was skipped.
    if (GetParam().needs_prerequisite)
        write_file(prerequisite_folder() / "kept.txt", "a reinstall would clean this folder\n");
    const Tree before = tree_of(folder());
    const auto others = other_documents();

    Json second = first;
    // The version is the sole change. The build still names the same download and hash, so the
    // second installation succeeds with the same package bytes.
    second["version"] = "99.0.0-e2e";
    ASSERT_NO_FATAL_FAILURE(install_ok(second));

    EXPECT_EQ(tree_of(folder(), !GetParam().single_file), package_tree(second))
        << "the new folder is the package alone";
    const auto backups = siblings(folder(), ".oxle-backup-");
    // Fatal, because the checks after it index the first backup.
    ASSERT_EQ(backups.size(), 1u);
    // The suffix must be digits alone, as in "lumen-caves.oxle-backup-" followed by a number, and
    // the raw string keeps the dot literal.
    EXPECT_TRUE(std::regex_match(backups[0].filename().string(),
                                 std::regex(std::string(GetParam().id) + R"(\.oxle-backup-[0-9]+)")))
        << backups[0];
    EXPECT_EQ(tree_of(backups[0]), before) << "the backup is the previous installation, unchanged";
    // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma in the set would split the macro's arguments.
    EXPECT_EQ(names_in(games_root()), (std::set<std::string>{GetParam().id, backups[0].filename().string()}));

    const Json expected{{"games", {{GetParam().id, expected_record(second, folder())}}}};
    EXPECT_EQ(installed_file(), expected);
    // The record is looked up by the game's id and must already show the new version in memory,
    // matching what was written to disk.
    EXPECT_EQ(library->record(second), expected["games"][GetParam().id]);
    if (GetParam().needs_prerequisite) {
        EXPECT_TRUE(fs::exists(prerequisite_folder() / "kept.txt"))
            << "a present prerequisite was installed again";
    }
    EXPECT_EQ(other_documents(), others);
    expect_no_leftovers();
}

TEST_P(HostedGame, UpdateWhosePackageFailsItsHashLeavesTheInstallationAlone) {
    const Json first = game();
    ASSERT_NO_FATAL_FAILURE(install_ok(first));
    write_file(folder() / "notes.txt", "written by the member before the update\n");
    const Tree before = tree_of(folder());
    const std::string installed_json = read_file(data_root() / "installed.json");
    const auto others = other_documents();

    // The catalogue now names a hash that the served package does not have.
    Json second = first;
    second["version"] = "99.0.0-e2e";
    // Follows the catalogue's two shapes: a build per processor under "variants", or one build for
    // the system. It is a reference, so changing the hash changes the entry that gets installed.
    Json& build = second["builds"]["linux"].contains("variants")
                      ? second["builds"]["linux"]["variants"][current_architecture()]
                      : second["builds"]["linux"];
    // Has the 64 characters of a SHA-256 in hexadecimal, so the job gets as far as comparing it
    // with the download and fails there.
    build["sha256"] = std::string(64, '0');
    // Uses install and not install_ok, since this job is expected to end as failed.
    auto job = install(second);

    EXPECT_EQ(job->current_state(), "failed");
    EXPECT_EQ(job->current_detail(), HASH_MISMATCH);
    EXPECT_EQ(tree_of(folder()), before);
    EXPECT_EQ(read_file(data_root() / "installed.json"), installed_json);
    // Asked with the new entry, the library must still answer with the first version, because a
    // failed update may not touch the record.
    EXPECT_EQ(library->record(second), expected_record(first, folder()));
    EXPECT_TRUE(siblings(folder(), ".oxle-backup-").empty());
    EXPECT_EQ(names_in(games_root()), std::set<std::string>{GetParam().id});
    EXPECT_EQ(other_documents(), others);
    expect_no_leftovers();
}

TEST_P(HostedGame, LaunchStartsTheProgramAndRecordsThePlay) {
    const Json game = this->game();
    ASSERT_NO_FATAL_FAILURE(install_ok(game));
    if (GetParam().needs_prerequisite) {
        write_file(prerequisite_folder() / "kept.txt", "a reinstall would clean this folder\n");
    }
    // Modes are left out of this comparison before and after the launch; the program's execute bit
    // is checked on its own below.
    const Tree installed_before = tree_of(folder(), false);
    const std::string installed_json = read_file(data_root() / "installed.json");
    bool prerequisite_present_at_start = false;
    // Notes the state at the moment the desktop's hook runs. A check after the launch could not
    // tell a prerequisite restored in time from one restored too late.
    desktop.on_start = [&] {
        prerequisite_present_at_start = fs::exists(prerequisite_folder() / "installed.txt");
    };

    // The two times bracket the launch. Timestamps of this form, year first and with fixed widths,
    // sort as text in the order of time, so the string comparisons below are enough.
    const std::string earliest = local_iso_time(std::chrono::system_clock::now());
    ASSERT_NO_FATAL_FAILURE(launch_ok(game));
    const std::string latest = local_iso_time(std::chrono::system_clock::now());

    // The program itself was started, without arguments, in its own folder; it ran.
    ASSERT_EQ(desktop.starts.size(), 1u);
    EXPECT_EQ(desktop.starts[0].argv, std::vector<std::string>{program().string()});
    EXPECT_EQ(desktop.starts[0].cwd, folder());
    EXPECT_TRUE(desktop.urls.empty());
    const fs::path log = folder() / "launches.log";
    // The program runs as a process of its own and may write its log after the launch job has
    // ended, so the content is polled for.
    EXPECT_TRUE(eventually([&] { return read_file(log) == start_line(); })) << read_file(log);
    EXPECT_NE(fs::status(program()).permissions() & fs::perms::owner_exec, fs::perms::none);

    // recent.json holds the game with the time of the start, and nothing else.
    const Json recent = recent_file();
    ASSERT_TRUE(recent["games"].is_object()) << recent;
    ASSERT_EQ(recent["games"].size(), 1u) << recent;
    const Json& played = recent["games"][GetParam().id];
    ASSERT_EQ(played.size(), 1u) << played;
    const std::string when = played.at("last_played").get<std::string>();
    EXPECT_TRUE(std::regex_match(when, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)"))) << when;
    EXPECT_LE(earliest, when);
    EXPECT_LE(when, latest);
    EXPECT_EQ(read_file(data_root() / "installed.json"), installed_json);
    Tree after = tree_of(folder(), false);
    // The log is removed from the later tree because it is the one change allowed; another new,
    // missing or altered file makes the trees differ.
    after.erase("launches.log");
    EXPECT_EQ(after, installed_before)
        << "launching changes nothing in the game folder but the game's own log";

    // The rest removes the prerequisite and launches again, which has no meaning for the games
    // without one.
    if (!GetParam().needs_prerequisite) return;
    EXPECT_TRUE(prerequisite_present_at_start);
    EXPECT_TRUE(fs::exists(prerequisite_folder() / "kept.txt"))
        << "a present prerequisite was installed again";

    // A prerequisite removed since the installation is back before the next start.
    fs::remove_all(prerequisite_folder());
    // Reset, or the value left by the first launch would let the check pass without the hook
    // seeing the restored folder.
    prerequisite_present_at_start = false;
    ASSERT_NO_FATAL_FAILURE(launch_ok(game));
    EXPECT_TRUE(prerequisite_present_at_start);
    EXPECT_EQ(read_file(prerequisite_folder() / "installed.txt"), "installed with arguments: --quiet\n");
    EXPECT_EQ(desktop.starts.size(), 2u);
    // The game appends, so the second start must leave two identical lines; a single one would
    // mean that the log was replaced or the game did not run.
    EXPECT_TRUE(eventually([&] { return read_file(log) == start_line() + start_line(); })) << read_file(log);
    const Json again = recent_file();
    EXPECT_EQ(again["games"].size(), 1u) << again;
    // Equal times are accepted, as both starts may fall on the same recorded instant.
    EXPECT_LE(when, again["games"][GetParam().id]["last_played"].get<std::string>())
        << "the later start is kept";
    expect_no_leftovers();
}

TEST_P(HostedGame, UninstallMovesTheFolderAsideAndForgetsTheRecord) {
    const Json game = this->game();
    ASSERT_NO_FATAL_FAILURE(install_ok(game));
    {
        // Both documents get an entry for this game first. If they were empty, an uninstall that
        // wrongly removed the game from them would go unnoticed.
        std::lock_guard guard(state->lock);
        state->favourites = Json{{"games", Json::array({GetParam().id})}};
        state->recent = Json{{"games", {{GetParam().id, {{"last_played", "2026-12-01T20:15:00"}}}}}};
        state->save();
    }
    const Tree before = tree_of(folder());
    // For a game without a prerequisite this is an empty tree, since tree_of returns one for a
    // missing folder, and the later comparison holds for it too.
    const Tree prerequisite_before = tree_of(prerequisite_folder());
    const auto others = other_documents();

    // Called directly on the test thread and not through the queue: uninstalling takes no job, and
    // its result is the folder's new place.
    const fs::path moved = library->uninstall(game);

    EXPECT_EQ(moved.parent_path(), games_root());
    EXPECT_TRUE(std::regex_match(moved.filename().string(),
                                 std::regex(std::string(GetParam().id) + R"(\.oxle-uninstalled-[0-9]+)")))
        << moved;
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_EQ(tree_of(moved), before) << "uninstall deletes nothing";
    // The moved folder stays inside the games folder, so its new name is the one entry left there.
    EXPECT_EQ(names_in(games_root()), std::set<std::string>{moved.filename().string()});
    // The "games" object itself stays, empty, so the document keeps its shape after the last game
    // is gone.
    EXPECT_EQ(installed_file(), (Json{{"games", Json::object()}}));
    EXPECT_TRUE(library->record(game).is_null());
    EXPECT_FALSE(library->installed(game));
    EXPECT_EQ(other_documents(), others) << "favourites and recently played stay as they were";
    EXPECT_EQ(tree_of(prerequisite_folder()), prerequisite_before) << "prerequisites stay installed";

    // A second uninstall finds nothing to move.
    try {
        // The failure must be the exception with this text. The moved folder is compared once more
        // afterwards, to show that the second attempt did not touch it.
        library->uninstall(game);
        ADD_FAILURE() << "uninstalled twice";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Game is not installed.");
    }
    EXPECT_EQ(tree_of(moved), before);
}

INSTANTIATE_TEST_SUITE_P(DemoGames, HostedGame, ::testing::ValuesIn(HOSTED), case_name);

// A Steam title has no package here: launching hands an address to the desktop and starts no
// program, yet it still counts as played.
TEST_F(EndToEnd, SteamTitleIsHandedToTheSteamClientAndRecorded) {
    const Json game = entry("team-fortress-2");
    // Kept as raw text, so that even a rewrite of installed.json with equal content but other
    // formatting would show.
    const auto installed_json = read_file(data_root() / "installed.json");
    ASSERT_NO_FATAL_FAILURE(launch_ok(game));
    EXPECT_EQ(desktop.urls, std::vector<std::string>{"steam://rungameid/440"});
    EXPECT_TRUE(desktop.starts.empty());
    const Json recent = recent_file();
    ASSERT_EQ(recent["games"].size(), 1u) << recent;
    EXPECT_TRUE(recent["games"]["team-fortress-2"].contains("last_played")) << recent;
    EXPECT_EQ(read_file(data_root() / "installed.json"), installed_json);
    // The games folder must not exist at all, which is stricter than being empty: preparing the
    // launch may not create it.
    EXPECT_FALSE(fs::exists(games_root())) << "nothing is installed for a Steam title";
    EXPECT_FALSE(fs::exists(data_root() / "dependencies"));
}

class MinecraftInstance : public EndToEnd {
  protected:
    Json game() const { return entry(MINECRAFT); }
    fs::path folder() const { return games_root() / MINECRAFT; }
    fs::path java() const { return runtimes_folder() / "java17" / "bin" / "java"; }
    // Takes the last name in text order, which is the newest while the numbers in the names have
    // the same length. With no log it returns an empty path, which the caller checks for.
    fs::path latest_log() const {
        std::vector<fs::path> logs;
        for (const auto& name : names_in(folder() / "logs")) logs.push_back(folder() / "logs" / name);
        std::sort(logs.begin(), logs.end());
        return logs.empty() ? fs::path() : logs.back();
    }
    // The launch log once the stand-in Java has written the whole command line.
    std::string expected_log() const {
        const std::string instance = folder().string();
        const std::string game_dir = (folder() / "game").string();
        std::string text = "Oxle Minecraft launch: Tutorial Island\n";
        text += "demo java runtime: started in " + game_dir + "\n";
        for (const std::string& arg :
             {std::string("-Xmx1G"), "-Djava.library.path=" + instance + "/natives", std::string("-cp"),
              instance + "/libraries/oxle-demo-client.jar:" + instance + "/libraries/extra",
              std::string("net.oxle.demo.TutorialIsland"), std::string("--username"), std::string(PLAYER),
              std::string("--gameDir"), game_dir, std::string("--accessToken"), std::string("-"),
              std::string("--instance"), instance})
            text += "arg: " + arg + "\n";
        return text;
    }
};

TEST_F(MinecraftInstance, InstallsWithItsRuntimeLaunchesThroughTheManifestAndKeepsSavesOnUpdate) {
    const Json first = game();
    ASSERT_NO_FATAL_FAILURE(install_ok(first));

    // The instance is the package; its Java runtime came along before the commit.
    EXPECT_EQ(tree_of(folder()), package_tree(first));
    const Json runtime = manifest("runtimes").at("java17");
    // Modes are included here, so the runtime's files must have the execute bits that its archive
    // gives them.
    EXPECT_EQ(tree_of(runtimes_folder() / "java17"), zip_tree(served(runtime.at("package").at("url"))));
    EXPECT_EQ(names_in(runtimes_folder()), std::set<std::string>{"java17"});
    EXPECT_FALSE(fs::exists(data_root() / "dependencies" / "managed")) << "this entry has no prerequisites";
    EXPECT_EQ(installed_file(), (Json{{"games", {{MINECRAFT, expected_record(first, folder())}}}}));
    expect_no_leftovers();
    // A marker for the launch and the update below: it survives as long as neither installs the
    // runtime again.
    write_file(runtimes_folder() / "java17" / "kept.txt", "a reinstall would clean this folder\n");

    // Launch: Java starts in the game directory with its output in a fresh log.
    const std::string earliest = local_iso_time(std::chrono::system_clock::now());
    ASSERT_NO_FATAL_FAILURE(launch_ok(first));
    ASSERT_EQ(desktop.starts.size(), 1u);
    // A reference into the list of starts, which stays valid because no further launch is made in
    // this test.
    const StartRequest& start = desktop.starts[0];
    // The log is found by listing the folder and then compared with the output path given to the
    // desktop, so the two are checked against each other.
    const fs::path log = latest_log();
    ASSERT_FALSE(log.empty()) << "no launch log";
    EXPECT_TRUE(std::regex_match(log.filename().string(), std::regex(R"(launch-[0-9]+\.log)"))) << log;
    EXPECT_EQ(start.argv.front(), java().string());
    EXPECT_EQ(start.cwd, folder() / "game");
    EXPECT_EQ(start.output, log);
    // Java writes as a separate process, so the log is polled until it is complete.
    EXPECT_TRUE(eventually([&] { return read_file(log) == expected_log(); }))
        << "launch log:\n"
        << read_file(log) << "expected:\n"
        << expected_log();
    const Json recent = recent_file();
    ASSERT_EQ(recent["games"].size(), 1u) << recent;
    EXPECT_LE(earliest, recent["games"][MINECRAFT]["last_played"].get<std::string>());
    EXPECT_TRUE(fs::exists(runtimes_folder() / "java17" / "kept.txt"))
        << "a present runtime was installed again";
    Tree launched = tree_of(folder());
    // The erase has to remove exactly one entry, so it also proves that the folder and the log
    // existed before they are left out of the comparison.
    EXPECT_EQ(launched.erase("logs/"), 1u);
    EXPECT_EQ(launched.erase("logs/" + log.filename().string()), 1u);
    EXPECT_EQ(launched, package_tree(first)) << "launching adds the log and nothing else";
    EXPECT_EQ(installed_file(), (Json{{"games", {{MINECRAFT, expected_record(first, folder())}}}}));

    // The member plays: a world, changed options and a mod appear.
    write_file(folder() / "game" / "saves" / "My World" / "level.dat", std::string("\x0a\x00\x00\x00", 4));
    write_file(folder() / "game" / "saves" / "My World" / "region" / "r.0.0.mca", std::string(8192, '\1'));
    write_file(folder() / "game" / "options.txt", "lang:en_gb\nrenderDistance:12\n");
    // Mods are not among the things carried over, so this file must be missing from the new
    // instance and remain in the backup.
    write_file(folder() / "game" / "mods" / "extra.jar", "not carried over");
    const Tree before = tree_of(folder());

    Json second = first;
    second["version"] = "1.20.1-oxle.99";
    ASSERT_NO_FATAL_FAILURE(install_ok(second));

    // The new instance is the package plus the carried-over saves and options, nothing else.
    Tree expected = package_tree(second);
    // The trailing slash takes in the saves folder's own entry and all below it. Carried entries
    // replace those of the package with the same name, so the member's options win over a packaged
    // options.txt.
    for (const auto& [name, item] : before)
        if (name.starts_with("game/saves/") || name == "game/options.txt") expected[name] = item;
    EXPECT_EQ(tree_of(folder()), expected);
    const auto backups = siblings(folder(), ".oxle-backup-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(tree_of(backups[0]), before) << "the backup keeps the launch log and the mod";
    EXPECT_EQ(installed_file(), (Json{{"games", {{MINECRAFT, expected_record(second, folder())}}}}));
    EXPECT_TRUE(fs::exists(runtimes_folder() / "java17" / "kept.txt"))
        << "a present runtime was installed again";
    // Still the one start from the launch above, so the update did not run Java.
    EXPECT_EQ(desktop.starts.size(), 1u) << "installing starts nothing";
    expect_no_leftovers();
}

}  // namespace
}  // namespace oxle::e2e
