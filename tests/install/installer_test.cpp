// Installing, updating and uninstalling real packages from a loopback library
// server, and every fault that must leave the previous installation and
// installed.json exactly as they were.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "install/file_record.hpp"
#include "install/installer.hpp"
#include "install/library.hpp"
#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "package/catalog.hpp"
#include "package/entry_rules.hpp"
#include "package/extract.hpp"
#include "package/package_error.hpp"
#include "package/verify.hpp"
#include "packages_support.hpp"
#include "state/state.hpp"
#include "support/tmpfs.hpp"
#include "transport/transport.hpp"

// Runs install and uninstall against packages that are built in memory and served on the loopback
// interface. The fixture keeps one State, Transport, Library, Packages and JobQueue, which
// open_state builds and replaces together; game() publishes the bytes and returns a catalogue
// entry whose hash fits them, and run() queues the installation and waits for it. Fault tests
// install version 1, take a Snapshot, let the update fail or be cancelled, and hand the snapshot
// to expect_untouched. A test that needs another FileWriter must set it before calling open_state
// again. The crash test at the end works on its own folders and kills a helper process instead.
extern char** environ;

namespace oxle {
namespace {

using namespace oxle::test;

// Builds a small game whose file contents carry the version, so the trees of two versions differ
// and a test can tell which one is in place. The modes include the Unix file type bits beside the
// permissions.
std::string game_files_zip(const std::string& version, int extra_files = 0, bool store = false) {
    std::vector<ZipMember> members{
        {"game.sh", "#!/bin/sh\necho " + version + "\n", 0100755},
        {"data/", "", 040755},
        {"data/level.txt", "level of " + version, 0100644},
    };
    // File i holds 4096 copies of one letter and then the version: asset 27 is filled with "b" (27
    // % 26 = 1) and has 4097 bytes for version "1".
    for (int i = 0; i < extra_files; ++i) {
        members.push_back({"data/asset-" + std::to_string(i) + ".bin",
                           std::string(4096, static_cast<char>('a' + i % 26)) + version});
    }
    return make_zip(members, store);
}

// A state, transport and library in a private folder, a job queue, and a
// library server to install from.
class InstallerTest : public ::testing::Test {
  protected:
    void SetUp() override { open_state(dir.path() / "games"); }

    // Replaces the whole set of objects, as a restart of the client would. The data folder stays
    // the same, so records saved earlier are there for the new State.
    void open_state(const fs::path& install_root) {
        // The queue goes first because its jobs use the library and the packages, which in turn
        // were built on the transport and the state.
        queue.reset();
        packages.reset();
        library.reset();
        net.reset();
        state.reset();
        StateOptions options;
        options.root = dir.path() / "data";
        options.legacy = dir.path() / "v1";
        options.assets = dir.path() / "assets";
        // The writer reaches the State only here, so changing the member later has no effect on a
        // State that is already open.
        options.writer = writer;
        state = std::make_unique<State>(options);
        {
            // Jobs on the worker thread share this state, so the tests touch its settings and
            // records under the lock.
            std::lock_guard guard(state->lock);
            state->settings["install_dir"] = install_root.string();
        }
        net = std::make_unique<Transport>(server.origin());
        library = std::make_unique<Library>(*state, *net);
        packages = std::make_unique<Packages>(*net, *state);
        queue = std::make_unique<JobQueue>();
    }

    void TearDown() override {
        // A download held by a gate would keep its job waiting while the queue is being destroyed.
        for (auto& gate : gates) {
            gate->open();
        }
        queue.reset();
    }

    // A hosted game whose Linux build is the package served at "downloads/<file>".
    Json game(const std::string& id, const std::string& file, const std::string& bytes,
              const std::string& version = "2") {
        // Publishing and hashing the same bytes keeps the entry valid. Calling this again with the
        // same file name replaces what the server hands out, also for entries made before.
        server.put("downloads/" + file, bytes);
        return Json{{"id", id},
                    {"name", "Game " + id},
                    {"type", "hosted"},
                    {"version", version},
                    {"builds",
                     {{"linux",
                       {{"download", LibraryServer::address("downloads/" + file)},
                        {"sha256", sha256_hex(bytes)},
                        {"executable", "game.sh"}}}}}};
    }

    // The entry is captured by value, so callers may pass a temporary or change theirs while the
    // job is still waiting.
    std::shared_ptr<Job> start(const Json& entry) {
        return queue->add(entry["id"].get<std::string>(), "Install · " + entry["name"].get<std::string>(),
                          [this, entry](Job& job) { install(*library, *packages, entry, job); });
    }

    std::shared_ptr<Job> run(const Json& entry) {
        auto job = start(entry);
        // An EXPECT, because gtest's ASSERT macros need a function that returns void.
        EXPECT_TRUE(eventually([&] { return job->finished(); })) << "the installation hung";
        return job;
    }

    void install_ok(const Json& entry) {
        auto job = run(entry);
        ASSERT_EQ(job->current_state(), "complete") << job->current_detail();
    }

    // weakly_canonical also accepts a path that does not exist yet, and resolves links in the part
    // that does, so the result can be compared with the recorded path even if the temporary folder
    // lies behind a link.
    fs::path target(const std::string& id) { return fs::weakly_canonical(dir.path() / "games" / id); }
    fs::path installed_json() { return state->root / "installed.json"; }

    // What must not change across a fault.
    struct Snapshot {
        // The folder, the raw bytes of installed.json and the record in memory are kept
        // separately, because a fault could roll back one and miss another.
        std::map<std::string, std::string> tree;
        std::string record_file;
        Json record;
    };
    Snapshot snapshot(const std::string& id) {
        std::lock_guard guard(state->lock);
        return {tree_of(target(id)), read_file(installed_json()), state->installed};
    }
    // Also checks that nothing was left over: no backup, staging folder or download. It therefore
    // fits only a game that was installed once before the fault, since a successful update leaves
    // a backup of its own.
    void expect_untouched(const std::string& id, const Snapshot& before) {
        EXPECT_EQ(tree_of(target(id)), before.tree) << "the previous installation changed";
        EXPECT_EQ(read_file(installed_json()), before.record_file) << "installed.json changed";
        {
            std::lock_guard guard(state->lock);
            EXPECT_EQ(state->installed, before.record) << "the in-memory record changed";
        }
        EXPECT_TRUE(siblings(target(id), ".oxle-backup-").empty()) << "a backup was left behind";
        EXPECT_TRUE(entries_starting(target(id).parent_path(), ".oxle-stage-").empty())
            << "a staging folder was left";
        EXPECT_TRUE(entries_starting(state->root / "temp", "").empty()) << "a download was left in temp";
    }

    TempFolder dir;
    LibraryServer server;
    std::shared_ptr<FileWriter> writer = std::make_shared<FileWriter>();
    std::unique_ptr<State> state;
    std::unique_ptr<Transport> net;
    std::unique_ptr<Library> library;
    std::unique_ptr<Packages> packages;
    // Declared after the objects its jobs use, so it is also destroyed before them.
    std::unique_ptr<JobQueue> queue;
    std::vector<std::shared_ptr<Gate>> gates;
};

TEST_F(InstallerTest, InstallThenUpdatesKeepOneBackupEach) {
    install_ok(game("g", "g1.zip", game_files_zip("1"), "1"));
    fs::path folder = target("g");
    auto first = tree_of(folder);
    EXPECT_EQ(read_file(folder / "data" / "level.txt"), "level of 1");
    // The whole folder has mode 0700: the owner may do everything, group and others nothing.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all)
        << "owner-only, as staged";
    // Read from disk and not from the state, so this proves the record was saved. Comparing the
    // whole object also catches a field too many.
    Json record = read_json(installed_json(), Json::object())["games"]["g"];
    EXPECT_EQ(record, (Json{{"version", "1"},
                            {"path", folder.string()},
                            {"os", CURRENT_OS},
                            {"architecture", current_architecture()}}));
    EXPECT_TRUE(library->installed(game("g", "g1.zip", game_files_zip("1"), "1")));

    install_ok(game("g", "g2.zip", game_files_zip("2")));
    auto backups = siblings(folder, ".oxle-backup-");
    ASSERT_EQ(backups.size(), 1u);
    // The backup is the complete first installation, execute bits and all, and not just the files
    // that changed.
    EXPECT_EQ(tree_of(backups[0]), first);
    EXPECT_EQ(read_file(folder / "data" / "level.txt"), "level of 2");

    // An entry without a version still installs and is recorded as "unknown". This third
    // installation adds a second backup beside the first one.
    Json no_version = game("g", "g3.zip", game_files_zip("3"));
    no_version.erase("version");
    install_ok(no_version);
    EXPECT_EQ(siblings(folder, ".oxle-backup-").size(), 2u);
    EXPECT_EQ(read_json(installed_json(), Json::object())["games"]["g"]["version"], "unknown");
    EXPECT_TRUE(entries_starting(folder.parent_path(), ".oxle-stage-").empty());
    EXPECT_TRUE(entries_starting(state->root / "temp", "").empty());
}

// Faults that end the installation with a message before anything is swapped.
struct FaultCase {
    // Becomes part of the gtest name, where only letters, digits and underscores are allowed.
    std::string name;
    // Gets an update that would succeed and breaks one thing in it, in the entry, on the server or
    // in both.
    std::function<void(Json& entry, LibraryServer& server)> change;
    // Compared in full with the job's detail.
    std::string message;
    bool downloads = true;  // the game package is fetched before the fault
};

// gtest finds this by the parameter's type and prints the name; otherwise it would dump the bytes
// of the struct.
void PrintTo(const FaultCase& c, std::ostream* out) {
    *out << c.name;
}

// Returns a reference into the entry, so assigning to the result edits the entry itself.
Json& linux_build(Json& entry) {
    return entry["builds"]["linux"];
}

// The exit status of this script is the number in the expected message, "exited with 1".
std::string failing_prerequisite_zip() {
    return make_zip({{"setup.sh", "#!/bin/sh\nexit 1\n", 0100755}});
}

const FaultCase FAULT_CASES[] = {
    {"PrerequisiteFails",
     [](Json& entry, LibraryServer& server) {
         // The prerequisite downloads and unpacks properly, and only its second step fails. The
         // game package is not fetched by then, hence false for the last field.
         std::string zip = failing_prerequisite_zip();
         server.put("dependencies/vc.zip", zip);
         server.put_json(
             "api/dependencies.json",
             Json{{"dependencies",
                   {{"vcredist",
                     {{"package",
                       {{"url", LibraryServer::address("dependencies/vc.zip")}, {"sha256", sha256_hex(zip)}}},
                      {"detect", {{"type", "file_exists"}, {"path", "{install_dir}/done"}}},
                      {"steps",
                       {{{"type", "extract_zip"}},
                        {{"type", "run"}, {"executable", "{install_dir}/setup.sh"}}}}}}}}});
         // Set on the build here, while the next case sets it on the entry itself; prerequisites
         // are honoured in both places.
         linux_build(entry)["dependencies"] = {"vcredist"};
     },
     "Prerequisite installer exited with 1.", false},
    {"UnknownPrerequisite",
     [](Json& entry, LibraryServer& server) {
         // The catalogue can be read but defines nothing, so the failure is the missing name and
         // not a missing document.
         server.put_json("api/dependencies.json", Json{{"dependencies", Json::object()}});
         entry["dependencies"] = {"missing"};
     },
     "No valid server definition for dependencies: missing.", false},
    {"ExecutableMissing",
     [](Json& entry, LibraryServer&) { linux_build(entry)["executable"] = "bin/missing.sh"; },
     "The configured game executable is missing from the package."},
    {"HashMismatch", [](Json& entry, LibraryServer&) { linux_build(entry)["sha256"] = std::string(64, 'F'); },
     "SHA-256 mismatch. The existing installation was not replaced."},
    // A hash that can never match is refused before the package is fetched.
    {"MalformedHash", [](Json& entry, LibraryServer&) { linux_build(entry)["sha256"] = "abc"; },
     "This package needs a valid SHA-256 hash in the server catalogue.", false},
    {"HashNotHex", [](Json& entry, LibraryServer&) { linux_build(entry)["sha256"] = std::string(64, 'g'); },
     "This package needs a valid SHA-256 hash in the server catalogue.", false},
    {"NoHash", [](Json& entry, LibraryServer&) { linux_build(entry).erase("sha256"); },
     "Add the package SHA-256 hash to the server catalogue before installing.", false},
    {"NoBuildForThisSystem",
     [](Json& entry, LibraryServer&) {
         // Replaces all the builds, so no key for the system the tests run on is left.
         entry["builds"] = {{"plan9", {{"download", "x"}}}};
     },
     "This game has no build for this operating system.", false},
    {"BuildWithoutDownload", [](Json& entry, LibraryServer&) { linux_build(entry).erase("download"); },
     "This game has no build for this operating system.", false},
    {"UnsupportedArchive", [](Json& entry, LibraryServer&) { linux_build(entry)["archive_type"] = "rar"; },
     "Unsupported archive format."},
    {"RawFileWithoutName",
     [](Json& entry, LibraryServer&) {
         // A raw file is placed under a name taken from the entry. With the executable empty and
         // no download_filename there is none, which is reported only after the download.
         linux_build(entry)["archive_type"] = "none";
         linux_build(entry)["executable"] = "";
     },
     "Raw-file build needs a filename."},
    {"UnsafeMember",
     [](Json& entry, LibraryServer& server) {
         // The hash is computed again for the changed archive. With the old one the case would
         // stop at the hash mismatch and never reach the member's path.
         std::string zip = make_zip({{"game.sh", "x"}, {"../evil.sh", "x"}});
         server.put("downloads/g2.zip", zip);
         linux_build(entry)["sha256"] = sha256_hex(zip);
     },
     "Unsafe package path."},
    {"PackageNotFound",
     [](Json& entry, LibraryServer&) {
         // Nothing is published under this address, and the published g2.zip is not asked for.
         linux_build(entry)["download"] = LibraryServer::address("downloads/gone.zip");
     },
     "Not found.", false},
};

class InstallFaults : public InstallerTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InstallFaults, LeaveThePreviousInstallationAlone) {
    // Version 1 comes from g1.zip, so the request count of g2.zip checked below belongs to the
    // update alone.
    install_ok(game("g", "g1.zip", game_files_zip("1"), "1"));
    Snapshot before = snapshot("g");

    Json update = game("g", "g2.zip", game_files_zip("2"));
    GetParam().change(update, server);
    auto job = run(update);
    EXPECT_EQ(job->current_state(), "failed");
    EXPECT_EQ(job->current_detail(), GetParam().message);
    // Shows that a refusal known from the entry alone costs no download, and that the other faults
    // really got as far as the package.
    EXPECT_EQ(server.count("downloads/g2.zip") > 0, GetParam().downloads);
    expect_untouched("g", before);
}

INSTANTIATE_TEST_SUITE_P(Faults, InstallFaults, ::testing::ValuesIn(FAULT_CASES),
                         [](const auto& info) { return info.param.name; });

// Makes the write of one document fail, as a full disk or a read-only folder would.
class FailingWriter : public FileWriter {
  public:
    void replace(const fs::path& path, std::string_view bytes) override {
        // Throws before anything is written, so the bytes on disk stay as they were. Other
        // documents are still written normally.
        if (fail && path.filename() == "installed.json") {
            throw std::system_error(ENOSPC, std::generic_category(), "Could not write installed.json");
        }
        FileWriter::replace(path, bytes);
    }
    // Atomic because the test thread sets it while the job's thread reads it.
    std::atomic<bool> fail{false};
};

TEST_F(InstallerTest, RecordWriteFailureAfterTheSwapRollsBothRenamesBack) {
    auto failing = std::make_shared<FailingWriter>();
    writer = failing;
    // SetUp has already opened a state with the plain writer, so it is built again with this one.
    open_state(dir.path() / "games");
    install_ok(game("g", "g1.zip", game_files_zip("1"), "1"));
    Snapshot before = snapshot("g");

    // Switched on only now, because the first installation has to be recorded properly to give
    // something to roll back to.
    failing->fail = true;
    auto job = run(game("g", "g2.zip", game_files_zip("2")));
    EXPECT_EQ(job->current_state(), "failed");
    // Only part of the text is compared, since std::system_error adds the system's own wording to
    // it.
    EXPECT_NE(job->current_detail().find("Could not write installed.json"), std::string::npos)
        << job->current_detail();
    expect_untouched("g", before);

    // A first installation whose record cannot be saved leaves no folder behind.
    auto fresh = run(game("h", "h1.zip", game_files_zip("1")));
    // The writer is still failing here. There is no older folder to put back, so rolling back
    // means removing the new one.
    EXPECT_EQ(fresh->current_state(), "failed");
    EXPECT_FALSE(fs::exists(target("h")));
    EXPECT_TRUE(entries_starting(target("h").parent_path(), ".oxle-stage-").empty());
}

TEST_F(InstallerTest, CancelDuringTheDownload) {
    install_ok(game("g", "g1.zip", game_files_zip("1"), "1"));
    Snapshot before = snapshot("g");

    // 64 extra files of 4097 bytes make 262,208 bytes even before the ZIP headers, and storing
    // keeps them from shrinking below the 40,000 given to the server.
    std::string bytes = game_files_zip("2", 64, true);  // stored: well beyond the held part
    auto gate = gates.emplace_back(std::make_shared<Gate>());
    server.put("downloads/g2.zip", LibraryServer::File{bytes, 200, gate, 40000});
    // Published under another name, because game() would otherwise overwrite the gated g2.zip. The
    // address and hash are then pointed at the gated file.
    Json update = game("g", "unused.zip", "");
    linux_build(update)["download"] = LibraryServer::address("downloads/g2.zip");
    linux_build(update)["sha256"] = sha256_hex(bytes);

    auto job = start(update);
    // Some bytes must have arrived, so that the cancel hits a running transfer and not a request
    // that is still starting.
    ASSERT_TRUE(eventually([&] { return job->snapshot().downloaded > 0; }));
    EXPECT_EQ(job->current_phase(), "downloading");
    job->cancel();
    // Opened only after the cancel, so the rest of the package arrives at a job that is already
    // cancelled.
    gate->open();
    ASSERT_TRUE(eventually([&] { return job->finished(); }));
    EXPECT_EQ(job->current_state(), "cancelled");
    EXPECT_EQ(job->current_detail(), CANCELLED_DETAIL);
    expect_untouched("g", before);
}

// Cancels once the job reaches `phase`. Verification and extraction have no
// hook of their own, so the test watches the phase; a large package keeps the
// phase open for many checkpoints. A run where the phase was over before it
// was seen is cancelled in the next phase (which must preserve the old
// installation just the same) and repeated.
void cancel_in_phase(const std::string& phase, const std::function<std::shared_ptr<Job>()>& start,
                     const std::function<void()>& check) {
    // The phases in the order a job passes through them. A phase that is not listed, such as
    // "committing", counts as later than all of these.
    const std::vector<std::string> order{"queued", "preparing", "downloading", "verifying", "extracting"};
    // When waiting for "verifying", "downloading" is too early, "extracting" is late, and
    // "committing" is not found and so also counts as late.
    auto at_or_after = [&](const std::string& seen) {
        auto want = std::find(order.begin(), order.end(), phase);
        auto now = std::find(order.begin(), order.end(), seen);
        return now == order.end() || now >= want;
    };
    for (int attempt = 0; attempt < 5; ++attempt) {
        auto job = start();
        std::string seen;
        // A tight watch (no sleeping), so a phase of a few milliseconds is seen.
        auto deadline = std::chrono::steady_clock::now() + HANG;
        do {
            // The phase is read and the cancel given under one hold of the job's lock, so that the
            // phase cannot change between the two.
            std::lock_guard guard(job->lock);
            seen = job->phase;
            // Also stops for a job that has already finished, otherwise the loop would spin until
            // the deadline.
            if (at_or_after(seen) || job->finished()) {
                job->cancel();
                break;
            }
        } while (std::chrono::steady_clock::now() < deadline);
        ASSERT_TRUE(eventually([&] { return job->finished(); }));
        EXPECT_EQ(job->current_state(), "cancelled") << "seen: " << seen << "; " << job->current_detail();
        // Run after every attempt, also one cancelled in the wrong phase: the old installation has
        // to survive that as well, and the next attempt starts from it.
        check();
        if (seen == phase) {
            return;
        }
        std::cout << "[ retry    ] cancelled in \"" << seen << "\" instead of \"" << phase << "\"\n";
    }
    ADD_FAILURE() << "the " << phase << " phase always ended before it could be observed";
}

TEST_F(InstallerTest, CancelDuringVerificationAndExtraction) {
    install_ok(game("g", "g1.zip", game_files_zip("1"), "1"));
    Snapshot before = snapshot("g");
    // 24 MiB stored: 24 verification checkpoints and 24 extraction chunks.
    std::string big(24u << 20, 'x');
    // Stored without compression, so the package to hash is as large as the file to extract and
    // both phases last long enough to be seen.
    std::string bytes = make_zip({{"game.sh", "#!/bin/sh\n", 0100755}, {"big.bin", big}}, true);
    for (const char* phase : {"verifying", "extracting"}) {
        SCOPED_TRACE(phase);
        // Each attempt publishes the package again and starts a new job. The snapshot stays valid
        // because no attempt may change anything.
        cancel_in_phase(
            phase, [&] { return start(game("g", "big.zip", bytes)); },
            [&] { expect_untouched("g", before); });
    }
}

TEST_F(InstallerTest, CancelDuringAPrerequisiteInstallerStopsBeforeTheGameDownload) {
    install_ok(game("g", "g1.zip", game_files_zip("1"), "1"));
    Snapshot before = snapshot("g");
    fs::path fifo = dir.path() / "installer.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The script opens the pipe and blocks in cat until the writing end is closed, then leaves the
    // "done" file that the detect rule looks for. This lets the test decide how long the installer
    // runs.
    std::string zip = make_zip({{"setup.sh", "#!/bin/sh\ncat \"$1\" > /dev/null\ntouch done\n", 0100755}});
    server.put("dependencies/slow.zip", zip);
    server.put_json(
        "api/dependencies.json",
        Json{{"dependencies",
              {{"slow",
                {{"package",
                  {{"url", LibraryServer::address("dependencies/slow.zip")}, {"sha256", sha256_hex(zip)}}},
                 {"detect", {{"type", "file_exists"}, {"path", "{install_dir}/done"}}},
                 {"steps",
                  {{{"type", "extract_zip"}},
                   {{"type", "run"},
                    {"executable", "{install_dir}/setup.sh"},
                    {"args", {fifo.string()}}}}}}}}}});
    Json update = game("g", "g2.zip", game_files_zip("2"));
    update["dependencies"] = {"slow"};

    auto job = start(update);
    int fd = -1;
    ASSERT_TRUE(eventually([&] {
        // Opening a pipe for writing without blocking fails as long as nobody reads it. The first
        // success therefore proves that the script has reached its cat.
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    }));
    EXPECT_EQ(job->current_phase(), "running installer");
    job->cancel();
    // A cancel does not kill a running installer; the job waits for it. Closing the pipe next
    // gives cat its end of input and lets the script finish.
    EXPECT_FALSE(job->finished()) << "the installer is still running";
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return job->finished(); }));
    EXPECT_EQ(job->current_state(), "cancelled");
    // The cancel is seen as soon as the installer returns, before the game package is asked for.
    EXPECT_EQ(server.count("downloads/g2.zip"), 0);
    expect_untouched("g", before);
    // The prerequisite that finished stays installed.
    EXPECT_TRUE(fs::exists(state->root / "dependencies" / "managed" / "slow" / "done"));
}

using oxle::test::TmpfsMount;

TEST_F(InstallerTest, DiskFillingUpDuringExtraction) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    }
    fs::path small = dir.path() / "small";
    // Few inodes: the declared sizes fit the free space, but the files do not.
    TmpfsMount mount(small, "size=4m,nr_inodes=64,mode=0700");
    if (!mount.mounted()) {
        GTEST_SKIP() << "could not mount a tmpfs: " << std::strerror(mount.error());
    }
    // Only the installation folder moves to the small file system. The data folder with
    // installed.json stays on the normal one, so the failure comes from the extraction.
    open_state(small / "games");
    auto install_at = [&](const Json& entry) { return run(entry); };
    auto first = install_at(game("g", "g1.zip", game_files_zip("1")));
    ASSERT_EQ(first->current_state(), "complete") << first->current_detail();
    // target() points at the usual games folder, so the path is worked out here by hand.
    fs::path folder = fs::weakly_canonical(small / "games" / "g");
    auto tree = tree_of(folder);
    std::string record = read_file(installed_json());

    // 100 extra files need more than the 64 inodes, while their 409,700 bytes fit well within 4
    // MiB. The first package needs only a handful of inodes.
    auto job = install_at(game("g", "g2.zip", game_files_zip("2", 100)));
    EXPECT_EQ(job->current_state(), "failed");
    // Just has to be something, as the wording comes from the file system.
    EXPECT_NE(job->current_detail(), "") << "the file system's error is reported";
    EXPECT_EQ(tree_of(folder), tree);
    EXPECT_EQ(read_file(installed_json()), record);
    EXPECT_TRUE(entries_starting(folder.parent_path(), ".oxle-stage-").empty());
    EXPECT_TRUE(siblings(folder, ".oxle-backup-").empty());
}

struct Refusal {
    // A whole entry, so a case can carry its own install_folder.
    Json entry;
    const char* message;
};

TEST_F(InstallerTest, RefusesRootsHomeAndOverlapsBeforeDownloading) {
    install_ok(game("outer", "o.zip", game_files_zip("1")));
    install_ok(game("solo", "solo.zip", game_files_zip("1")));
    Json inner = game("inner", "i.zip", game_files_zip("1"));
    // The three relations to an installed folder: inside it, equal to it and, for "box" below,
    // around it.
    inner["install_folder"] = "outer/inner";
    Json equal = game("same", "s.zip", game_files_zip("1"));
    equal["install_folder"] = "outer";
    Json deep = game("deep", "d.zip", game_files_zip("1"));
    deep["install_folder"] = "box/deep";
    // This creates the folder "box" on disk, but only "box/deep" is recorded. Refusing "box"
    // therefore has to compare paths and not just look for the same folder.
    install_ok(deep);
    Json box = game("box", "b.zip", game_files_zip("1"));
    box["install_folder"] = "box";
    auto check = [&](const std::vector<Refusal>& refusals) {
        for (const Refusal& refusal : refusals) {
            auto job = run(refusal.entry);
            EXPECT_EQ(job->current_state(), "failed") << refusal.entry["id"];
            EXPECT_EQ(job->current_detail(), refusal.message) << refusal.entry["id"];
        }
    };
    check({{inner, "Installation path overlaps another installed game."},
           {equal, "Installation path overlaps another installed game."},
           {box, "Installation path overlaps another installed game."}});

    // Recorded folders: the install root itself, the home folder, a file-system root.
    Json record = read_json(installed_json(), Json::object());
    // These records are written directly, since no installation would produce them. "~" is a
    // recorded path that stands for the home folder.
    record["games"]["wide"] = {{"path", (dir.path() / "games").string()}};
    record["games"]["home"] = {{"path", "~"}};
    record["games"]["root"] = {{"path", "/"}};
    {
        std::lock_guard guard(state->lock);
        state->save_installed(record);
    }
    // "wide" also overlaps the games recorded below it, yet the refusal for roots and home folders
    // is the one reported. "solo" comes last: its own folder is ordinary, but now lies inside the
    // recorded folders of "wide" and "root".
    check({{game("wide", "w.zip", game_files_zip("1")), "Refused to replace a root or home directory."},
           {game("home", "h.zip", game_files_zip("1")), "Refused to replace a root or home directory."},
           {game("root", "r.zip", game_files_zip("1")), "Refused to replace a root or home directory."},
           // An installed game inside another game's recorded folder.
           {game("solo", "solo2.zip", game_files_zip("2")),
            "Installation path overlaps another installed game."}});
    // These packages were all published, so a count of zero means that the refusal came before any
    // request and not that a download failed.
    for (const char* file : {"i.zip", "s.zip", "b.zip", "w.zip", "h.zip", "r.zip", "solo2.zip"}) {
        EXPECT_EQ(server.count(std::string("downloads/") + file), 0) << file;
    }
    EXPECT_TRUE(fs::exists(target("solo") / "game.sh"));
}

// An id that is not one safe name never becomes folders under the install
// root when it would name the installation folder; with a folder of its own
// the same id installs.
TEST_F(InstallerTest, IdThatIsNotOneNameBuildsNoPath) {
    // A home shortcut with a separator, a line break and a backslash: each one makes the id unfit
    // to be a single folder name.
    for (const char* id : {"~/x", "two\nlines", "a\\b"}) {
        auto job = run(game(id, "tilde.zip", game_files_zip("1")));
        EXPECT_EQ(job->current_state(), "failed") << id;
        EXPECT_EQ(job->current_detail(), UNSAFE_GAME_ID) << id;
    }
    // No folder may be left from the first part of "~/x" either.
    EXPECT_FALSE(fs::exists(dir.path() / "games" / "~"));
    EXPECT_EQ(server.count("downloads/tilde.zip"), 0);
    Json placed = game("~/x", "tilde.zip", game_files_zip("1"));
    // With install_folder given, the id no longer names the folder, and the same id that was
    // refused above installs.
    placed["install_folder"] = "Tilde";
    install_ok(placed);
    EXPECT_TRUE(fs::exists(target("Tilde") / "game.sh"));
}

// A recorded folder the system cannot resolve (behind a symbolic link loop:
// ELOOP, or with a name too long for it: ENAMETOOLONG; both fail for root too)
// is compared in its lexical form: it blocks no other installation and still
// refuses a real overlap.
TEST_F(InstallerTest, UnresolvableRecordedFolderBlocksNoOtherInstallation) {
    const fs::path games = dir.path() / "games";
    fs::create_directories(games);
    // The link points to itself, so resolving any path through it fails.
    fs::create_symlink("loop", games / "loop");
    Json record = read_json(installed_json(), Json::object());
    record["games"]["looped"] = {{"path", (games / "loop" / "game").string()}};
    // 5000 characters in one name is far beyond the 255 that common Linux file systems allow.
    record["games"]["long"] = {{"path", (games / std::string(5000, 'a') / "game").string()}};
    // In its lexical form "loop/../taken" is simply "taken" beside the loop, which is the folder
    // the second installation below wants.
    record["games"]["hidden"] = {{"path", (games / "loop" / ".." / "taken").string()}};
    {
        std::lock_guard guard(state->lock);
        state->save_installed(record);
    }
    // Must succeed although three recorded folders cannot be resolved.
    install_ok(game("free", "free.zip", game_files_zip("1")));
    EXPECT_TRUE(fs::exists(target("free") / "game.sh"));

    auto job = run(game("taken", "taken.zip", game_files_zip("1")));
    EXPECT_EQ(job->current_state(), "failed");
    EXPECT_EQ(job->current_detail(), "Installation path overlaps another installed game.");
    EXPECT_EQ(server.count("downloads/taken.zip"), 0);
}

TEST_F(InstallerTest, RecordedFolderOutsideTheInstallRootIsUpdatedInPlace) {
    install_ok(game("g", "g1.zip", game_files_zip("1")));
    fs::path elsewhere = dir.path() / "moved" / "g";
    fs::create_directories(elsewhere.parent_path());
    // Moves the game and then its record, as if the member had put it elsewhere. The record, not
    // the install root, decides where the update goes.
    fs::rename(target("g"), elsewhere);
    Json record = read_json(installed_json(), Json::object());
    record["games"]["g"]["path"] = elsewhere.string();
    {
        std::lock_guard guard(state->lock);
        state->save_installed(record);
    }
    install_ok(game("g", "g2.zip", game_files_zip("2")));
    EXPECT_EQ(read_file(elsewhere / "data" / "level.txt"), "level of 2");
    EXPECT_EQ(siblings(elsewhere, ".oxle-backup-").size(), 1u);
    // The update must not also create a copy at the default place.
    EXPECT_FALSE(fs::exists(target("g")));
}

TEST_F(InstallerTest, RawFileBuildIsPlacedAtItsFilename) {
    std::string tool = "raw tool bytes";
    Json entry = game("raw", "tool.exe", tool);
    // The download is not unpacked but stored as one file; download_filename gives its place below
    // the game folder, including the subfolder.
    linux_build(entry)["archive_type"] = "none";
    linux_build(entry)["download_filename"] = "bin/tool.exe";
    linux_build(entry)["executable"] = "bin/tool.exe";
    install_ok(entry);
    EXPECT_EQ(read_file(target("raw") / "bin" / "tool.exe"), tool);
    // The two entries of the tree are "bin/" and "bin/tool.exe".
    EXPECT_EQ(tree_of(target("raw")).size(), 2u) << "the file and its folder only";
}

// A Minecraft instance package: instance.json, the game directory and a world.
std::string instance_zip(const std::string& version, const std::vector<ZipMember>& extra = {}) {
    // Version 17 of the runtime is what the alias 17 in the fixture's runtime catalogue answers
    // to, and working_directory names the folder that holds the saves and settings.
    Json manifest = {
        {"name", "Pack " + version},
        {"working_directory", ".minecraft"},
        {"runtime", {{"version", 17}}},
        {"launch", {{"classpath", {"client.jar"}}, {"main_class", "net.minecraft.client.main.Main"}}}};
    std::vector<ZipMember> members{{"instance.json", manifest.dump()}, {"client.jar", "jar " + version}};
    // Added after the two basic files, which lets a test ship saves and settings inside the
    // package.
    members.insert(members.end(), extra.begin(), extra.end());
    return make_zip(members);
}

class MinecraftInstallTest : public InstallerTest {
  protected:
    void SetUp() override {
        InstallerTest::SetUp();
        // A stand-alone archive with just bin/java, the path that the detect rule checks after the
        // extract step.
        std::string java = make_zip({{"bin/java", "#!/bin/sh\n", 0100755}});
        server.put("dependencies/java17.zip", java);
        server.put_json("api/runtimes.json",
                        Json{{"runtimes",
                              {{"java17",
                                {{"aliases", {17}},
                                 {"package",
                                  {{"url", LibraryServer::address("dependencies/java17.zip")},
                                   {"sha256", sha256_hex(java)}}},
                                 {"detect", {{"type", "file_exists"}, {"path", "{install_dir}/bin/java"}}},
                                 {"steps", {{{"type", "extract_zip"}}}}}}}}});
    }
    Json pack(const std::string& file, const std::string& bytes) {
        Json entry = game("mc", file, bytes);
        entry["type"] = "minecraft";
        // The instance is described by its manifest, so the entry needs no executable of its own.
        linux_build(entry).erase("executable");
        return entry;
    }
};

TEST_F(MinecraftInstallTest, UpdateCarriesSavesAndSettingsAndEnsuresTheRuntime) {
    install_ok(pack("mc1.zip", instance_zip("1")));
    fs::path game_dir = target("mc") / ".minecraft";
    EXPECT_TRUE(fs::exists(state->root / "dependencies" / "minecraft" / "java17" / "bin" / "java"));
    // One file for each situation: a world only the old installation has, a world both have with
    // one file in common, a settings file both have, and a mod that must not be carried over.
    write_file(game_dir / "saves" / "World" / "level.dat", "old world");
    write_file(game_dir / "saves" / "Shared" / "old.txt", "old only");
    write_file(game_dir / "saves" / "Shared" / "clash.txt", "old wins");
    write_file(game_dir / "options.txt", "fov:90");
    write_file(game_dir / "mods" / "mod.jar", "old mod");
    // Taken after the member's files were added, so the backup is later required to hold them too,
    // the mod included.
    auto before = tree_of(target("mc"));

    install_ok(pack("mc2.zip", instance_zip("2", {{".minecraft/saves/Shared/clash.txt", "new"},
                                                  {".minecraft/saves/Shared/new.txt", "new only"},
                                                  {".minecraft/options.txt", "fov:70"}})));
    EXPECT_EQ(read_file(game_dir / "saves" / "World" / "level.dat"), "old world");
    EXPECT_EQ(read_file(game_dir / "saves" / "Shared" / "old.txt"), "old only");
    // Worlds are merged file by file: in "Shared" the old clash.txt wins, while old.txt and
    // new.txt both stay.
    EXPECT_EQ(read_file(game_dir / "saves" / "Shared" / "clash.txt"), "old wins");
    EXPECT_EQ(read_file(game_dir / "saves" / "Shared" / "new.txt"), "new only");
    EXPECT_EQ(read_file(game_dir / "options.txt"), "fov:90");
    EXPECT_FALSE(fs::exists(game_dir / "mods")) << "mods stay in the backup only";
    EXPECT_EQ(read_file(target("mc") / "client.jar"), "jar 2");
    auto backups = siblings(target("mc"), ".oxle-backup-");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(tree_of(backups[0]), before);

    // The record of installed files leaves out the member's saves and settings.
    const auto record = read_file_record(file_record_path(state->root, "mc"));
    ASSERT_TRUE(record);
    std::vector<std::string> recorded;
    for (const auto& file : record->files) recorded.push_back(file.path);
    EXPECT_EQ(recorded, (std::vector<std::string>{"instance.json", "client.jar"}));
}

TEST_F(MinecraftInstallTest, UpdateOverAnInstallationWithoutManifestFailsAndKeepsIt) {
    install_ok(pack("mc1.zip", instance_zip("1")));
    // The old installation's manifest is needed as well, even though the new package brings a good
    // one. The snapshot follows the removal, so the damaged folder is what has to be kept.
    fs::remove(target("mc") / "instance.json");
    Snapshot before = snapshot("mc");
    auto job = run(pack("mc2.zip", instance_zip("2")));
    EXPECT_EQ(job->current_state(), "failed");
    // rfind with position 0 tests how the text starts; the part after the line break is not
    // compared.
    EXPECT_EQ(job->current_detail().rfind("Minecraft instance manifest was not found:\n", 0), 0u)
        << job->current_detail();
    expect_untouched("mc", before);
}

TEST_F(MinecraftInstallTest, PackageWithoutManifestFails) {
    auto job = run(pack("bad.zip", make_zip({{"client.jar", "x"}})));
    EXPECT_EQ(job->current_state(), "failed");
    EXPECT_EQ(job->current_detail().rfind("Minecraft instance manifest was not found:\n", 0), 0u)
        << job->current_detail();
    EXPECT_FALSE(fs::exists(target("mc")));
}

TEST_F(InstallerTest, UninstallMovesTheFolderAsideAndForgetsTheRecord) {
    Json entry = game("g", "g1.zip", game_files_zip("1"));
    install_ok(entry);
    auto tree = tree_of(target("g"));
    // uninstall renames instead of deleting and returns the new place, beside the old one.
    fs::path moved = uninstall(*library, entry);
    EXPECT_EQ(moved.parent_path(), target("g").parent_path());
    EXPECT_EQ(moved.filename().string().rfind("g.oxle-uninstalled-", 0), 0u);
    EXPECT_EQ(tree_of(moved), tree);
    EXPECT_FALSE(fs::exists(target("g")));
    EXPECT_FALSE(read_json(installed_json(), Json::object())["games"].contains("g"));
    EXPECT_FALSE(library->installed(entry));

    try {
        // Neither the folder nor the record is left, so a second call is refused and does not
        // quietly succeed.
        uninstall(*library, entry);
        FAIL();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Game is not installed.");
    }
}

TEST_F(InstallerTest, UninstallOfARecordWhoseFolderIsGone) {
    Json entry = game("g", "g1.zip", game_files_zip("1"));
    install_ok(entry);
    // The record is still there but its folder is not, which is reported just like a game that was
    // never installed.
    fs::remove_all(target("g"));
    try {
        uninstall(*library, entry);
        FAIL();
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Game is not installed.");
    }
}

TEST_F(InstallerTest, UninstallWhoseRecordCannotBeSavedPutsTheFolderBack) {
    auto failing = std::make_shared<FailingWriter>();
    writer = failing;
    open_state(dir.path() / "games");
    Json entry = game("g", "g1.zip", game_files_zip("1"));
    install_ok(entry);
    Snapshot before = snapshot("g");
    // By the time the record is saved the folder has already been moved aside, so the failure has
    // to move it back.
    failing->fail = true;
    EXPECT_THROW(uninstall(*library, entry), std::system_error);
    expect_untouched("g", before);
    EXPECT_TRUE(siblings(target("g"), ".oxle-uninstalled-").empty());
}

// ---------------------------------------------------------------------------
// Crash test: a separate process installs an update and is killed with
// SIGKILL at points spread over the whole installation. After every kill
// installed.json parses and names a complete installation (old or new), and
// the old installation is whole at the target or in a backup folder.

class HelperProcess {
  public:
    HelperProcess(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe(fds) != 0) {
            throw std::system_error(errno, std::generic_category(), "pipe");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The helper's standard output becomes the writing end of the pipe, and the reading end is
        // closed in the child.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        // argv needs writable strings. The copies stay where they are because the vector is not
        // changed once the pointers are taken.
        std::vector<std::string> text = args;
        std::vector<char*> argv;
        for (auto& arg : text) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        // The parent also has to give up its writing end, done next, or line() would never see the
        // end of output when the helper dies.
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        read_fd_ = fds[0];
        // posix_spawn returns its error instead of setting errno. The destructor does not run when
        // a constructor throws, so the reading end is closed by hand.
        if (error != 0) {
            ::close(read_fd_);
            throw std::system_error(error, std::generic_category(), "posix_spawn");
        }
    }
    ~HelperProcess() {
        kill();
        ::close(read_fd_);
    }
    // The next line the helper wrote; empty at end of output.
    std::string line() {
        while (true) {
            // One read can bring several lines. They are handed out one at a time, and what is
            // left stays in the buffer for the next call.
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string out = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return out;
            }
            char chunk[512];
            ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
            // End of output and a failed read look the same to the caller, and a last line without
            // its line break is dropped.
            if (n <= 0) {
                return {};
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Also waits for the process to be gone, so the files no longer change when the test looks at
    // them. Setting pid_ to -1 makes a second call, such as the destructor's, do nothing.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::string buffer_;
};

// Busy-waits for `microseconds` on the monotonic clock: the spread of kill
// points after an event, not a wait for anything to happen.
void spin_for(long microseconds) {
    // A sleep could overshoot by more than the steps of some hundred microseconds that this is
    // used for.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(microseconds);
    while (std::chrono::steady_clock::now() < until) {
    }
}

#ifdef OXLE_CRASH_HELPER
TEST_F(InstallerTest, KilledAtAnyPointLeavesARecoverableInstallation) {
    fs::path work = dir.path() / "work";
    fs::path pristine = dir.path() / "pristine";
    fs::path data = work / "data";
    fs::path games = work / "games";
    std::string v1 = game_files_zip("1", 40);
    // More files than the old version, which keeps extraction going longer and gives the later
    // kill points something to hit.
    std::string v2 = game_files_zip("2", 200);
    Json old_entry = game("g", "g1.zip", v1, "1");
    Json new_entry = game("g", "g2.zip", v2, "2");
    fs::path entry_file = dir.path() / "entry.json";
    write_file(entry_file, new_entry.dump());

    // The old installation, made once by a real install and kept aside.
    {
        StateOptions options;
        options.root = data;
        options.legacy = dir.path() / "v1";
        options.assets = dir.path() / "assets";
        State old_state(options);
        old_state.settings["install_dir"] = games.string();
        // Saved to disk because the helper sets no installation folder itself; it reads the
        // settings from the data folder it is given.
        old_state.save();
        Library old_library(old_state, *net);
        Packages old_packages(*net, old_state);
        JobQueue old_queue;
        auto job =
            old_queue.add("g", "Install", [&](Job& j) { install(old_library, old_packages, old_entry, j); });
        ASSERT_TRUE(eventually([&] { return job->finished(); }));
        ASSERT_EQ(job->current_state(), "complete") << job->current_detail();
    }
    const fs::path target_folder = fs::weakly_canonical(games / "g");
    const auto old_tree = tree_of(target_folder);
    // Rounds start from this copy, placed back under the same path because installed.json records
    // absolute paths.
    fs::copy(work, pristine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // New tree as a completed install leaves it, for comparison.
    std::map<std::string, std::string> new_tree;
    const std::vector<std::string> events{"phase downloading",          "phase verifying",
                                          "phase extracting",           "phase committing",
                                          "write installed.json begin", "write installed.json end"};
    // Six events with six delays each.
    const int kills = 36;
    int completed = 0;
    // Round -1 is not a kill: it lets the helper finish and records the new tree that the real
    // rounds are compared with.
    for (int round = -1; round < kills; ++round) {
        fs::remove_all(work);
        fs::copy(pristine, work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        HelperProcess helper({OXLE_CRASH_HELPER, data.string(), server.origin(), entry_file.string()});
        std::string event = round < 0 ? "done" : events[static_cast<std::size_t>(round) % events.size()];
        // Round 20 waits for event 20 % 6 = 2, "phase extracting", and then 20 / 6 = 3 steps of
        // 700, so 2100 microseconds. Rounds 0 to 5 kill without delay, rounds 30 to 35 after 3500.
        long delay = round < 0 ? 0 : (round / static_cast<long>(events.size())) * 700;
        std::string seen;
        std::string line;
        while (!(line = helper.line()).empty()) {
            if (line.rfind("error ", 0) == 0) {
                ADD_FAILURE() << "the helper failed: " << line;
                break;
            }
            // The helper samples the phase, so a short one may never be reported. "done" then ends
            // the wait and the round is checked as a finished installation.
            if (line == event || line == "done") {
                seen = line;
                break;
            }
        }
        if (round >= 0 && seen == event) {
            spin_for(delay);
        }
        // Before the files are looked at, so the tree cannot change while it is being read.
        helper.kill();
        SCOPED_TRACE("kill after \"" + event + "\" + " + std::to_string(delay) + " us");

        // installed.json parses and names the target.
        Json record;
        ASSERT_NO_THROW(record = read_json(data / "installed.json", Json::object()));
        ASSERT_EQ(record["games"]["g"]["path"], target_folder.string());
        auto now = tree_of(target_folder);
        if (round < 0) {
            new_tree = now;
            ASSERT_NE(new_tree, old_tree);
        }
        bool is_old = now == old_tree;
        bool is_new = now == new_tree;
        EXPECT_TRUE(is_old || is_new) << "the target holds a partial installation";
        // The round that records the new tree counts here too, which is why one is taken off in
        // the summary.
        if (is_new) {
            ++completed;
        }
        // The old installation is whole at the target or in a backup folder.
        bool old_found = is_old;
        // Once the new version is in place the old one can only be in a backup, and there it has
        // to be complete.
        for (const fs::path& backup : siblings(target_folder, ".oxle-backup-")) {
            old_found = old_found || tree_of(backup) == old_tree;
        }
        EXPECT_TRUE(old_found) << "the old installation was lost";
        if (is_new && record["games"]["g"]["version"] == "2") {
            EXPECT_TRUE(old_found);
        }
    }
    std::cout << "[ crash    ] " << kills << " kills, the new installation was in place after "
              << completed - 1 << " of them\n";
}
#endif

}  // namespace
}  // namespace oxle
