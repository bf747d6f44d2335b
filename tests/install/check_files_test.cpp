// "Check files" on real installations made by the real installer from real
// ZIP archives served over loopback: what the folder holds against the record
// of the files its installation extracted, hostile records, cancelling, and
// how updates and uninstall keep the record.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "install/check_files.hpp"
#include "install/file_record.hpp"
#include "install/installer.hpp"
#include "install/library.hpp"
#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "package/extract.hpp"
#include "package/extract_writer.hpp"
#include "packages_support.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using namespace oxle::test;

using Names = std::vector<std::string>;

// Packs four files and one folder entry. The version goes into the contents of three of the files,
// so two versions differ in bytes, and the asset for "1" is 300001 bytes long. data/deep has no
// entry of its own and exists only through the path of the asset.
std::string game_zip(const std::string& version) {
    return make_zip({
        {"game.sh", "#!/bin/sh\necho " + version + "\n", 0100755},
        {"data/", "", 040755},
        {"data/level.txt", "level of " + version},
        {"data/empty.bin", ""},
        {"data/deep/asset.bin", std::string(300000, 'x') + version},
    });
}

// Lets a test break the save of installed.json at a chosen moment while other documents are still
// written through the base class.
class FailingWriter : public FileWriter {
  public:
    void replace(const fs::path& path, std::string_view bytes) override {
        // Throws before the base class is reached, so a refused write leaves the installed.json on
        // disk as it was.
        if (fail && path.filename() == "installed.json")
            throw std::system_error(ENOSPC, std::generic_category(), "Could not write installed.json");
        FileWriter::replace(path, bytes);
    }
    // Atomic because the test thread sets it while an install job on another thread may read it.
    std::atomic<bool> fail{false};
};

// Wires a State, Transport, Library and JobQueue together over one temporary folder and a loopback
// server. A test publishes a build with game(), installs it with install_ok(), damages the folder
// or the record, then calls check() and compares the result.
class CheckFilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StateOptions options;
        options.root = dir.path() / "data";
        options.legacy = dir.path() / "v1";
        options.assets = dir.path() / "assets";
        // State shares this writer with the fixture, so a test can still switch failures on after
        // the State is built.
        options.writer = writer;
        state = std::make_unique<State>(options);
        // folder() assumes this same "games" directory, so the two must change together.
        state->settings["install_dir"] = (dir.path() / "games").string();
        net = std::make_unique<Transport>(server.origin());
        library = std::make_unique<Library>(*state, *net);
        queue = std::make_unique<JobQueue>();
    }
    // Queued actions capture the fixture and use the library, so the queue is dropped while the
    // library, state and transport still exist.
    void TearDown() override { queue.reset(); }

    // Publishes the bytes on the server and returns the catalogue entry that points to them. The
    // SHA-256 is taken from the same bytes, so the download matches its entry.
    Json game(const std::string& id, const std::string& bytes, const std::string& version = "1") {
        // The version is part of the name, so "g-1.zip" and "g-2.zip" have separate addresses and
        // publishing an update does not replace the earlier download.
        const std::string file = id + "-" + version + ".zip";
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

    // Queues the action and blocks until the job has finished, whether it completed or failed;
    // callers look at the state themselves. It uses EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::shared_ptr<Job> run(const std::string& key, Job::Action action) {
        auto job = queue->add(key, key, std::move(action));
        EXPECT_TRUE(eventually([&] { return job->finished(); })) << key << " hung";
        return job;
    }
    // A failed ASSERT here leaves only this helper, not the calling test, so the test's later
    // lines still run after a failed install.
    void install_ok(const Json& entry) {
        auto job =
            run(entry["id"].get<std::string>(), [this, entry](Job& job) { library->install(entry, job); });
        ASSERT_EQ(job->current_state(), "complete") << job->current_detail();
    }
    // Runs the check as the client queues it; the job's end and its result.
    std::pair<std::shared_ptr<Job>, CheckResult> check(const Json& entry) {
        // Stays at its default value when check_installation throws, so after a failed job only
        // the job's state and detail mean anything.
        CheckResult result;
        auto job = run("check:" + entry["id"].get<std::string>(),
                       [&, entry](Job& job) { result = check_installation(*library, entry, job); });
        return {job, result};
    }

    // Resolves links in the temporary path, and the weak form also works when the game folder does
    // not exist.
    fs::path folder(const std::string& id) { return fs::weakly_canonical(dir.path() / "games" / id); }
    // The path comes from the state root and the id, not from the game folder, so damage applied
    // to the folder leaves the record alone.
    fs::path record_file(const std::string& id) { return file_record_path(state->root, id); }

    // Members are destroyed in reverse order, so the folder, declared first, outlasts the objects
    // that keep files in it.
    TempFolder dir;
    LibraryServer server;
    std::shared_ptr<FailingWriter> writer = std::make_shared<FailingWriter>();
    std::unique_ptr<State> state;
    std::unique_ptr<Transport> net;
    std::unique_ptr<Library> library;
    std::unique_ptr<JobQueue> queue;
};

// One change to a real installation and what the check must say about it.
struct Damage {
    const char* name;
    // Receives the installed folder and a second temporary folder, which holds the targets for
    // links that lead out of the installation.
    std::function<void(const fs::path& folder, const fs::path& outside)> apply;
    // Both lists are compared whole, so an extra name fails the row just as a lost one does.
    Names missing;
    Names changed;
};

// Installs a fresh copy for each row, damages it, and runs the check twice: once as a queued job
// and once directly on the record with another way of opening files. Both must give the same
// names.
TEST_F(CheckFilesTest, TheCheckNamesWhatIsMissingOrChangedAndNothingElse) {
    // Must equal the asset that game_zip("1") packs, or the link rows would differ in content and
    // no longer show that the link itself is what counts.
    const std::string original = std::string(300000, 'x') + "1";
    // A path that leads to nothing counts as missing, while a path where something else stands,
    // such as a link, folder or pipe, counts as changed. In the second row "level of 1" becomes
    // "levEl of 1", both 10 bytes, so the size cannot give it away and the contents must be read.
    const std::vector<Damage> table{
        {"intact", [](const fs::path&, const fs::path&) {}, {}, {}},
        {"one byte changed, same size",
         [](const fs::path& f, const fs::path&) { write_file(f / "data/level.txt", "levEl of 1"); },
         {},
         {"data/level.txt"}},
        {"size changed",
         [](const fs::path& f, const fs::path&) { write_file(f / "game.sh", "#!/bin/sh\n"); },
         {},
         {"game.sh"}},
        {"missing",
         [](const fs::path& f, const fs::path&) { fs::remove(f / "data/deep/asset.bin"); },
         {"data/deep/asset.bin"},
         {}},
        {"empty file missing",
         [](const fs::path& f, const fs::path&) { fs::remove(f / "data/empty.bin"); },
         {"data/empty.bin"},
         {}},
        {"whole folder missing",
         [](const fs::path& f, const fs::path&) { fs::remove_all(f / "data/deep"); },
         {"data/deep/asset.bin"},
         {}},
        {"files the member added are ignored",
         [](const fs::path& f, const fs::path&) {
             // One file goes in a new folder and one beside recorded files; neither is in the
             // record, so neither may appear in the result.
             write_file(f / "mods/extra.txt", "mine");
             write_file(f / "data/notes.txt", "mine too");
         },
         {},
         {}},
        // The link leads to the very bytes recorded: following it would call the file intact.
        {"a link where a file was",
         [&](const fs::path& f, const fs::path& outside) {
             write_file(outside / "asset.bin", original);
             fs::remove(f / "data/deep/asset.bin");
             fs::create_symlink(outside / "asset.bin", f / "data/deep/asset.bin");
         },
         {},
         {"data/deep/asset.bin"}},
        {"a link where a folder was",
         [&](const fs::path& f, const fs::path& outside) {
             // The recorded path still opens and yields the right bytes through the linked folder,
             // so looking only at the last component for a link would miss this.
             write_file(outside / "deep/asset.bin", original);
             fs::remove_all(f / "data/deep");
             fs::create_directory_symlink(outside / "deep", f / "data/deep");
         },
         {},
         {"data/deep/asset.bin"}},
        {"a folder where a file was",
         [](const fs::path& f, const fs::path&) {
             fs::remove(f / "data/level.txt");
             fs::create_directory(f / "data/level.txt");
         },
         {},
         {"data/level.txt"}},
        {"a pipe where a file was",
         [](const fs::path& f, const fs::path&) {
             fs::remove(f / "data/level.txt");
             // A plain blocking open of a pipe for reading waits for a writer, and there is none
             // here, so a check that opened it that way would hang.
             ASSERT_EQ(::mkfifo((f / "data/level.txt").c_str(), 0600), 0);
         },
         {},
         {"data/level.txt"}},
        {"a file where a folder was",
         [](const fs::path& f, const fs::path&) {
             // The asset's path now runs through a plain file, so nothing can exist there and it
             // is missing, not changed. The file standing at data/deep is not itself reported.
             fs::remove_all(f / "data/deep");
             write_file(f / "data/deep", "not a folder");
         },
         {"data/deep/asset.bin"},
         {}},
    };
    int n = 0;
    for (const Damage& damage : table) {
        SCOPED_TRACE(damage.name);
        // Rows get ids g0 to g11, so each has its own folder and record and no damage carries
        // over.
        const std::string id = "g" + std::to_string(n++);
        const Json entry = game(id, game_zip("1"));
        install_ok(entry);
        TempFolder outside;
        damage.apply(folder(id), outside.path());
        auto [job, result] = check(entry);
        // Damage found is a result and not an error: the job completes even when files are missing
        // or changed.
        ASSERT_EQ(job->current_state(), "complete") << job->current_detail();
        // The archive has five entries, but data/ is a folder and is not counted. Missing files
        // still count towards the four.
        EXPECT_EQ(result.files, 4u);
        EXPECT_EQ(result.missing, damage.missing);
        EXPECT_EQ(result.changed, damage.changed);
        EXPECT_EQ(job->current_detail(), result.message());
        // Progress has to reach the total even if some files could not be read, or the job would
        // end with its bar short.
        EXPECT_EQ(job->snapshot().downloaded, job->snapshot().total);
        // Opening one component at a time, as systems without openat2 do, says the same.
        const auto record = read_file_record(record_file(id));
        ASSERT_TRUE(record);
        // Runs without a job, so there is no progress to report and nothing to cancel it.
        const CheckResult walked = check_files(folder(id), *record, nullptr, 1, OpenRoad::by_component);
        EXPECT_EQ(walked.missing, damage.missing);
        EXPECT_EQ(walked.changed, damage.changed);
        if (damage.missing.empty() && damage.changed.empty()) {
            EXPECT_EQ(result.message(), "All 4 files are intact.");
        } else {
            for (const auto& name : damage.missing) EXPECT_NE(result.message().find(name), std::string::npos);
            for (const auto& name : damage.changed) EXPECT_NE(result.message().find(name), std::string::npos);
        }
    }
}

// Installs once, then puts one bad record after another in place while the game folder stays
// intact, so a failure can only come from the record.
TEST_F(CheckFilesTest, RecordsThatAreAbsentDamagedOrEscapingTheFolderAreRefusedBeforeAnyFileIsRead) {
    const Json entry = game("g", game_zip("1"));
    install_ok(entry);
    const std::string good = read_file(record_file("g"));
    ASSERT_TRUE(has_file_record(*library, entry));

    // Goes through the real encoder, so the header, counts and final check are right and only the
    // path can be the reason for refusal. The size of 4 matches the "four" written to outside.txt
    // below.
    auto escaping = [](const std::string& path) {
        FileRecord record;
        record.files.push_back({path, 4, 0});
        record.total = 4;
        return encode_file_record(record);  // a well-formed record with a hostile path
    };
    std::string flipped = good;
    // Data/level.txt is still an acceptable path, so the line reads well and only the final check
    // can expose the change.
    flipped[flipped.find("data/level.txt")] = 'D';
    // The NUL row gives its length of 9 explicitly: seven characters of game.sh, the NUL and the
    // x. Without it the string would end at the NUL and name an ordinary file.
    const std::vector<std::pair<const char*, std::string>> table{
        {"one character altered", flipped},
        {"cut short", good.substr(0, good.size() / 2)},
        {"empty", ""},
        {"another format", "{\"files\": []}\n"},
        {"a later version", "oxle-installed-files 2\n" + good.substr(good.find('\n') + 1)},
        {"parent folder", escaping("../outside.txt")},
        {"parent folder inside", escaping("data/../../outside.txt")},
        {"absolute", escaping("/etc/hostname")},
        {"empty component", escaping("data//level.txt")},
        {"dot component", escaping("./game.sh")},
        {"NUL byte", escaping(std::string("game.sh\0x", 9))},
    };
    // From games/g, both parent-folder paths lead to this file. It exists with the recorded size,
    // so a check that followed them would find something to read.
    write_file(dir.path() / "games/outside.txt", "four");
    for (const auto& [name, bytes] : table) {
        SCOPED_TRACE(name);
        write_file(record_file("g"), bytes);
        auto [job, result] = check(entry);
        EXPECT_EQ(job->current_state(), "failed");
        EXPECT_EQ(job->current_detail(), DAMAGED_RECORD);
        // The count of bytes read is still zero, which shows that the refusal came before the
        // files were opened.
        EXPECT_EQ(job->snapshot().downloaded, 0u);
    }

    // A link in the record's place is not followed.
    fs::remove(record_file("g"));
    // The copy holds the good record, so its contents give no cause for refusal and the link alone
    // must be it.
    write_file(dir.path() / "elsewhere.files", good);
    fs::create_symlink(dir.path() / "elsewhere.files", record_file("g"));
    EXPECT_EQ(check(entry).first->current_detail(), DAMAGED_RECORD);

    fs::remove(record_file("g"));
    EXPECT_FALSE(has_file_record(*library, entry));
    auto [job, result] = check(entry);
    EXPECT_EQ(job->current_state(), "failed");
    // An absent record has its own message, distinct from the one for a damaged record.
    EXPECT_EQ(job->current_detail(), NO_FILE_RECORD);
}

TEST(FileRecordTest, DecodingGivesBackWhatWasEncodedAndRefusesEveryMalformedLine) {
    FileRecord record;
    // The names carry a space, a percent sign, line breaks and non-ASCII letters, which would
    // split or confuse a line-based format if written raw. The sizes 3, 0 and 12 make the total of
    // 15.
    record.files = {
        {"a b/c%d.txt", 3, 0x0badf00d}, {"line\nfeed\rreturn", 0, 0}, {"ünï/cödé", 12, 0xffffffff}};
    record.total = 15;
    const std::string text = encode_file_record(record);
    const FileRecord back = decode_file_record(text);
    EXPECT_EQ(back.files, record.files);
    EXPECT_EQ(back.total, 15u);

    // Well-formed lines around one bad one; the final check is made right so
    // that the line itself must be refused.
    auto with_line = [](const std::string& counts, const std::string& line) {
        std::string body = "oxle-installed-files 1\n" + counts + "\n" + line + "\n";
        // The line needs 14 bytes: "end " is 4, the hex digits 8, then the newline and the
        // terminating NUL.
        char end[16];
        std::snprintf(end, sizeof end, "end %08x\n", crc32_update(0, body.data(), body.size()));
        return body + end;
    };
    // Shows that the helper builds a record that decodes, so the refusals below come from the bad
    // field and not from the helper.
    EXPECT_NO_THROW(decode_file_record(with_line("files 1 bytes 3", "3 0badf00d a")));
    const std::vector<std::pair<std::string, std::string>> bad{
        {"files 1 bytes 4", "3 0badf00d a"},           // sum differs
        {"files 2 bytes 3", "3 0badf00d a"},           // fewer lines than counted
        {"files 1 bytes 3", "03 0badf00d a"},          // leading zero
        {"files 1 bytes 3", "3 0BADF00D a"},           // upper-case hex
        {"files 1 bytes 3", "3 0badf00 a"},            // seven digits
        {"files 1 bytes 3", "-3 0badf00d a"},          // sign
        {"files 1 bytes 3", "3 0badf00d a%2"},         // cut escape
        {"files 1 bytes 3", "3 0badf00d a%41"},        // unknown escape
        {"files 1 bytes 3", "3 0badf00d "},            // no path
        {"files 200001 bytes 3", "3 0badf00d a"},      // above the member limit
        {"files 1 bytes 3 more", "3 0badf00d a"},      // extra field
        {"files 1 bytes 99999999999999999999999", ""}  // out of range
    };
    for (const auto& [counts, line] : bad) {
        SCOPED_TRACE(counts + " / " + line);
        EXPECT_THROW(decode_file_record(with_line(counts, line)), FileRecordError);
    }
    EXPECT_THROW(decode_file_record(text + "x"), FileRecordError);
    // This text has no header at all; the next line tests the length limit on the path itself, at
    // one character over.
    EXPECT_THROW(decode_file_record(std::string(MAX_RECORDED_PATH + 1, 'a')), FileRecordError);
    EXPECT_FALSE(safe_record_path(std::string(MAX_RECORDED_PATH + 1, 'a')));
    // Dots are judged by whole components: "..d" begins with two dots but is an ordinary name.
    EXPECT_TRUE(safe_record_path("a/b.c/..d"));
}

// Each kind lists at most ten names and sums up the rest, so 12 missing files show m1 to m10 and
// "2 more", while the first line counts all 12 + 2 = 14.
TEST(CheckResultTest, TheMessageCountsEverythingAndListsTheFirstNamesOfEachKind) {
    CheckResult result;
    result.files = 120;
    EXPECT_EQ(result.message(), "All 120 files are intact.");
    for (int i = 1; i <= 12; ++i) result.missing.push_back("m" + std::to_string(i));
    result.changed = {"c1", "c2"};
    EXPECT_EQ(result.message(),
              "14 of 120 files are damaged: 12 missing, 2 changed.\n\n"
              "Missing:\nm1\nm2\nm3\nm4\nm5\nm6\nm7\nm8\nm9\nm10\n… and 2 more.\n\n"
              "Changed:\nc1\nc2");
    // A kind with no names keeps its zero in the first line but loses its section.
    result.missing.clear();
    EXPECT_EQ(result.message(), "2 of 120 files are damaged: 0 missing, 2 changed.\n\nChanged:\nc1\nc2");
}

// Damages a good record at random 3000 times and expects the same error each time. Another
// exception type is not caught here and fails the test.
TEST(FileRecordTest, AnyDamageToARecordIsReportedAsDamageNeverMore) {
    FileRecord record;
    // The percent signs make the encoder escape each name, and the unsigned multiplication wraps
    // to spread the checksums over 32 bits.
    for (int i = 0; i < 40; ++i)
        record.files.push_back({"folder " + std::to_string(i % 7) + "/file%" + std::to_string(i),
                                std::uint64_t(i * 1000), std::uint32_t(i * 2654435761u)});
    // The total must equal the sum of the sizes, here 780000, or the undamaged record would itself
    // be refused.
    for (const auto& file : record.files) record.total += file.size;
    const std::string good = encode_file_record(record);
    // The fixed seed repeats the same damage from run to run, so the reported round number is
    // enough to find a failing case again.
    std::mt19937 random(20261215);
    for (int round = 0; round < 3000; ++round) {
        std::string bad = good;
        switch (random() % 4) {
            case 0:  // one byte changed
                bad[random() % bad.size()] = char(random());
                break;
            case 1:  // cut anywhere
                // The new length is at most one less than the old, so something is lost each time,
                // and the result may be empty.
                bad.resize(random() % bad.size());
                break;
            case 2:  // one byte gone
                bad.erase(random() % bad.size(), 1);
                break;
            default:  // a stretch repeated
                bad.insert(random() % bad.size(), bad.substr(random() % bad.size(), random() % 64));
        }
        // Damage can leave the text as it was, for instance when the random byte equals the old
        // one or the repeated stretch has length 0; such a record is rightly readable.
        if (bad == good) continue;
        try {
            const FileRecord read = decode_file_record(bad);
            // Only a change that leaves every line and the final check valid passes.
            ADD_FAILURE() << "a damaged record was read (round " << round << ")";
        } catch (const FileRecordError& error) {
            ASSERT_STREQ(error.what(), DAMAGED_RECORD);
        }
    }
}

TEST_F(CheckFilesTest, CancellingMidCheckStopsItPartWay) {
    std::vector<ZipMember> members{{"game.sh", "#!/bin/sh\n", 0100755}};
    for (int i = 0; i < 16; ++i)
        members.push_back({"big/" + std::to_string(i) + ".bin", std::string(1 << 20, char('a' + i))});
    const Json entry = game("g", make_zip(members));
    install_ok(entry);
    const auto recorded = read_file_record(record_file("g"));
    ASSERT_TRUE(recorded);
    const FileRecord& record = *recorded;
    // Sixteen files of 1 MiB plus the 10 bytes of game.sh give 16777226 bytes, enough to be
    // stopped part way.
    ASSERT_EQ(record.total, (16u << 20) + 10);

    // Paused before it starts, the check stops at its first checkpoint; the
    // cancel there ends it with part of the folder read.
    Job job("check:g", "check", nullptr);
    // Without the pause, the check could read the whole folder before the cancel arrived, and the
    // test would depend on timing.
    job.toggle_pause();
    std::string failure;
    // check_files blocks while the job is paused, so it needs its own thread for this one to
    // cancel it.
    std::thread checking(
        [&] { failure = message_of<Cancelled>([&] { check_files(folder("g"), record, &job); }); });
    // The outcome is kept and asserted only after the join: leaving the test with the thread still
    // joinable would end the whole process.
    const bool reached = eventually([&] { return job.snapshot().downloaded > 0; });
    job.cancel();
    checking.join();
    ASSERT_TRUE(reached) << "the check never reached a checkpoint";
    EXPECT_EQ(failure, "Cancelled by you.");
    EXPECT_LT(job.snapshot().downloaded, record.total);
}

// Follows one record through a good update, an update that fails at the last write, and an
// uninstall, with a failed first installation of another game in between.
TEST_F(CheckFilesTest, AnUpdateReplacesTheRecordAFailedOneKeepsItAndUninstallRemovesIt) {
    install_ok(game("g", game_zip("1")));
    const std::string first = read_file(record_file("g"));
    const Json second =
        game("g", make_zip({{"game.sh", "#!/bin/sh\necho 2\n", 0100755}, {"new.txt", "2"}}), "2");
    install_ok(second);
    const auto updated_record = read_file_record(record_file("g"));
    ASSERT_TRUE(updated_record);
    const FileRecord& updated = *updated_record;
    ASSERT_EQ(updated.files.size(), 2u);
    EXPECT_EQ(updated.files[1].path, "new.txt");
    EXPECT_EQ(siblings(folder("g"), ".oxle-backup-").size(), 1u);
    // Version 1's data files are not in the new record, so the check does not miss them.
    EXPECT_EQ(check(second).second.message(), "All 2 files are intact.");
    EXPECT_NE(read_file(record_file("g")), first);

    // An update whose installed.json cannot be written leaves the old
    // installation, and so the old record, in place.
    const std::string kept = read_file(record_file("g"));
    writer->fail = true;
    auto job =
        run("g", [this, entry = game("g", game_zip("3"), "3")](Job& job) { library->install(entry, job); });
    writer->fail = false;
    EXPECT_EQ(job->current_state(), "failed");
    EXPECT_EQ(read_file(record_file("g")), kept);
    EXPECT_FALSE(fs::exists(record_file("g").string() + ".new"));
    EXPECT_FALSE(fs::exists(record_file("g").string() + ".old"));
    // Version 2 still matches its record, so the failed update to 3 left both the folder and the
    // record untouched.
    EXPECT_EQ(check(second).second.message(), "All 2 files are intact.");

    // A first installation that cannot be saved leaves no record at all.
    writer->fail = true;
    // A new id, so there is no earlier record to fall back on and the right outcome is none.
    job = run("h", [this, entry = game("h", game_zip("1"))](Job& job) { library->install(entry, job); });
    writer->fail = false;
    EXPECT_EQ(job->current_state(), "failed");
    EXPECT_FALSE(fs::exists(record_file("h")));
    EXPECT_FALSE(fs::exists(record_file("h").string() + ".new"));

    uninstall(*library, second);
    EXPECT_FALSE(fs::exists(record_file("g")));
    EXPECT_FALSE(has_file_record(*library, second));
}

TEST_F(CheckFilesTest, ARawFileBuildRecordsItsOneFile) {
    const std::string bytes = "raw tool bytes";
    Json entry = game("raw", bytes);
    // With no archive to unpack, the download itself becomes the one installed file, at the path
    // in download_filename.
    entry["builds"]["linux"]["archive_type"] = "none";
    entry["builds"]["linux"]["download_filename"] = "bin/tool";
    entry["builds"]["linux"]["executable"] = "bin/tool";
    install_ok(entry);
    const auto recorded = read_file_record(record_file("raw"));
    ASSERT_TRUE(recorded);
    const FileRecord& record = *recorded;
    ASSERT_EQ(record.files.size(), 1u);
    EXPECT_EQ(record.files[0].path, "bin/tool");
    // The recorded checksum is a CRC-32 started at 0 and run over the whole file.
    EXPECT_EQ(record.files[0].crc, crc32_update(0, bytes.data(), bytes.size()));
    // The last letter changes but the length stays 14, so only the checksum can tell.
    write_file(folder("raw") / "bin/tool", "raw tool bytez");
    EXPECT_EQ(check(entry).second.changed, Names{"bin/tool"});
}

}  // namespace
}  // namespace oxle
