/*
 * Checks how State and FileWriter put documents on disk: a replacement is all or nothing, memory
 * follows the disk when a write fails, and calls from many threads keep their updates. The fixture
 * builds a State over a private folder and can hand it a RecordingWriter, which the test also
 * holds, so that it can make chosen writes fail and see which files were written. Building a State
 * may itself write files, so several tests clear the recorded names or switch failures on only
 * after that. Results are judged by reading the files back and comparing them with the State's
 * members.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "state/files.hpp"
#include "state/log.hpp"
#include "state/state.hpp"
#include "support/environment.hpp"
#include "support/files.hpp"

namespace oxle {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Passes writes through to the real writer, recording them, and fails the
// ones whose file name is in `fail`.
class RecordingWriter : public FileWriter {
  public:
    // The name is recorded before the failure check, so `names` lists attempted writes, including
    // the refused ones. The count of callers now inside feeds `max_inside`, which stays at 1 as
    // long as calls never overlap.
    void replace(const fs::path& path, std::string_view bytes) override {
        int inside = ++inside_;
        max_inside = std::max(max_inside.load(), inside);
        {
            std::lock_guard guard(mutex_);
            names.push_back(path.filename().string());
        }
        // Lowers the count on a throw as well as on a return. Without it one refused write would
        // leave the count raised, and the next lone write would look like an overlap.
        struct Leave {
            std::atomic<int>& n;
            ~Leave() { --n; }
        } leave{inside_};
        // Throws before the real writer is reached, so a refused write touches nothing on disk.
        if (fail.count(path.filename().string()) != 0) {
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device),
                                    "Could not write " + path.filename().string());
        }
        FileWriter::replace(path, bytes);
    }
    // Bare file names without a folder: "installed.json" matches in whichever folder it is
    // written.
    std::set<std::string> fail;
    bool fail_folder_sync = false;
    std::vector<std::string> names;
    std::atomic<int> max_inside{0};

  protected:
    // Stands in for the folder sync alone, so a test can fail that step while the write and the
    // rename before it are real.
    void sync_after_rename(const fs::path& folder) override {
        if (fail_folder_sync)
            throw std::system_error(EIO, std::generic_category(),
                                    "Could not sync " + folder.filename().string());
        FileWriter::sync_after_rename(folder);
    }

  private:
    std::atomic<int> inside_{0};
    std::mutex mutex_;
};

class WriteTest : public testing::Test {
  protected:
    // Throws when a write during construction fails, which the import test relies on. The roots
    // are subfolders of `dir_`, and a second call in the same test sees what the first left there.
    std::unique_ptr<State> make(std::shared_ptr<FileWriter> writer = nullptr) {
        StateOptions o;
        o.root = dir_.path() / "v2";
        o.legacy = dir_.path() / "v1";
        o.assets = dir_.path() / "assets";
        o.writer = std::move(writer);
        return std::make_unique<State>(o);
    }
    // GoogleTest builds a new fixture object for each test, so no files carry over from one test
    // to the next.
    test::TempFolder dir_;
};

TEST_F(WriteTest, WritesTheDocumentFormatAndReplacesTheFile) {
    auto state = make();
    fs::path path = dir_.path() / "doc.json";
    write_file(path, "old");
    Json value = Json::object();
    value["title"] = "\xC3\x89t\xC3\xA9";
    value["n"] = 1;
    state->write(path, value);
    // Pins the exact bytes: two-space indent, keys in insertion order ("title" before "n"),
    // accented letters as plain UTF-8 rather than escapes, and no newline at the end.
    EXPECT_EQ(read_file(path), "{\n  \"title\": \"\xC3\x89t\xC3\xA9\",\n  \"n\": 1\n}");
    EXPECT_FALSE(fs::exists(dir_.path() / "doc.json.tmp"));
}

TEST_F(WriteTest, FailedWriteKeepsTheOldDocument) {
    auto state = make();
    fs::path path = dir_.path() / "doc.json";
    write_file(path, "{\"old\": true}");
    // Something the writer cannot open sits where its temporary file goes.
    fs::create_directories(dir_.path() / "doc.json.tmp" / "occupied");
    // The obstacle is a folder with a child in it, so it can be neither opened as a file nor
    // removed by a plain unlink or rmdir.
    EXPECT_THROW(state->write(path, Json{{"new", true}}), std::system_error);
    EXPECT_EQ(read_file(path), "{\"old\": true}");
}

TEST_F(WriteTest, FullDiskKeepsTheOldDocumentAndRemovesTheTemporaryFile) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    fs::path mount_point = dir_.path() / "small";
    fs::create_directories(mount_point);
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    // Declared before `state`, so it runs after the State is gone, yet before the fixture removes
    // its folder, which would fail on a live mount point. MNT_DETACH lets the unmount go through
    // even if something there is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point};

    StateOptions o;
    o.root = mount_point / "v2";
    o.legacy = dir_.path() / "v1";
    o.assets = dir_.path() / "assets";
    State state(o);
    std::string before = read_file(mount_point / "v2" / "installed.json");

    // The text alone is 256 KiB, four times the 64 KiB the file system holds, so the write must
    // run out of space.
    Json huge = {{"games", {{"g", {{"blob", std::string(256 * 1024, 'x')}}}}}};
    try {
        state.save_installed(huge);
        FAIL() << "a write larger than the disk succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
        EXPECT_NE(std::string(error.what()).find("installed.json"), std::string::npos);
    }
    EXPECT_EQ(read_file(mount_point / "v2" / "installed.json"), before);
    EXPECT_FALSE(fs::exists(mount_point / "v2" / "installed.json.tmp"));
    EXPECT_EQ(state.installed["games"], Json::object()) << "memory must follow the disk";
}

TEST_F(WriteTest, KilledWriterLeavesTheOldOrTheNewDocumentNeverAPartOne) {
    fs::path path = dir_.path() / "doc.json";
    // The two documents differ in both letter and length, so a cut-off file or a mix of the two
    // equals neither. Their size makes each write long enough for the kill to land inside one.
    const std::string a = dump_document(Json{{"v", std::string(2 * 1024 * 1024, 'a')}});
    const std::string b = dump_document(Json{{"v", std::string(3 * 1024 * 1024, 'b')}});
    // Gives the path a complete document before the first child starts, so there is a valid old
    // version at every moment.
    FileWriter().replace(path, a);

    for (int round = 0; round < 3; ++round) {
        // The child sends one byte after each finished replacement. The parent waits for 2, 3 and
        // then 4 of them over the three rounds, so the kill comes at a different point each time.
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            FileWriter writer;
            for (int i = 0;; ++i) {
                writer.replace(path, i % 2 == 0 ? b : a);
                // Leaving through _exit skips destructors, so the child cannot remove the
                // temporary folder that the parent is still using.
                if (::write(ready[1], "x", 1) != 1) {
                    ::_exit(1);
                }
            }
        }
        ::close(ready[1]);
        // Let it finish a few replacements, then kill it mid-way through another.
        char byte;
        for (int i = 0; i < 2 + round; ++i) {
            ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        }
        ::kill(child, SIGKILL);
        // Waiting for the child does more than reap it: once waitpid returns, no write of its own
        // can still be changing the file read below.
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(ready[0]);
        std::string now = read_file(path);
        EXPECT_TRUE(now == a || now == b) << "partial document of " << now.size() << " bytes";
    }
}

TEST_F(WriteTest, SaveWritesTheFourDocumentsInOrder) {
    auto writer = std::make_shared<RecordingWriter>();
    auto state = make(writer);
    writer->names.clear();
    state->save();
    EXPECT_EQ(writer->names, (std::vector<std::string>{"settings.json", "installed.json", "favourites.json",
                                                       "recent.json"}));
}

TEST_F(WriteTest, FailedSaveInstalledKeepsTheRecordInMemoryAndOnDisk) {
    auto writer = std::make_shared<RecordingWriter>();
    auto state = make(writer);
    Json first = {{"games", {{"a", {{"version", "1"}}}}}};
    state->save_installed(first);
    std::string on_disk = read_file(state->root / "installed.json");

    // The State shares this writer object, so the change takes effect on its next write.
    writer->fail.insert("installed.json");
    EXPECT_THROW(state->save_installed(Json{{"games", {{"b", Json::object()}}}}), std::system_error);
    EXPECT_EQ(state->installed, first);
    EXPECT_EQ(read_file(state->root / "installed.json"), on_disk);

    // The same State must save again once the cause is gone, so a failed write may not leave
    // anything behind that blocks the next one.
    writer->fail.clear();
    Json second = {{"games", {{"b", Json::object()}}}};
    state->save_installed(second);
    EXPECT_EQ(state->installed, second);
    EXPECT_EQ(parse_json_limited(read_file(state->root / "installed.json")), second);
}

// Once the new document has been renamed into place it is the document: the
// folder sync after it failing must not make the caller believe (and roll
// back as if) nothing was written.
TEST_F(WriteTest, FailedFolderSyncAfterTheRenameCountsAsWrittenAndIsLogged) {
    auto writer = std::make_shared<RecordingWriter>();
    auto state = make(writer);
    std::vector<std::string> lines;
    set_log_sink([&](std::string_view level, std::string_view logger, std::string_view message) {
        lines.push_back(std::string(level) + ":" + std::string(logger) + ":" + std::string(message));
    });
    // The sink holds a reference to `lines`. Declared after it, this guard runs first and takes
    // the sink away before the vector is destroyed.
    ScopeGuard restore([] { set_log_sink(nullptr); });

    writer->fail_folder_sync = true;
    Json record = {{"games", {{"a", {{"version", "2"}}}}}};
    EXPECT_NO_THROW(state->save_installed(record));
    EXPECT_EQ(state->installed, record);
    EXPECT_EQ(parse_json_limited(read_bytes(state->root / "installed.json")), record);
    EXPECT_FALSE(fs::exists(state->root / "installed.json.tmp"));
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix. "v2" is the last part of the State's root, which
    // the failing sync puts in its message.
    EXPECT_EQ(lines[0].rfind("WARNING:oxle.state:Could not sync v2", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("installed.json"), std::string::npos) << lines[0];
}

TEST_F(WriteTest, FailedImportWriteLeavesNoSettingsSoTheImportRunsAgain) {
    auto writer = std::make_shared<RecordingWriter>();
    writer->fail.insert("recent.json");
    EXPECT_THROW(make(writer), std::system_error);
    EXPECT_FALSE(fs::exists(dir_.path() / "v2" / "settings.json"));
    writer->fail.clear();
    writer->names.clear();
    make(writer);
    // An attempt to write config.json in the second construction shows that the import ran again
    // instead of the half-filled folder being taken as done.
    EXPECT_NE(std::find(writer->names.begin(), writer->names.end(), "config.json"), writer->names.end());
    EXPECT_TRUE(fs::exists(dir_.path() / "v2" / "settings.json"));
}

TEST_F(WriteTest, LockIsReentrantForEveryWritingCall) {
    auto state = make();
    // Takes the lock twice on one thread and then makes the writing calls. With a lock that is not
    // reentrant the test would hang here rather than report a failure.
    std::lock_guard outer(state->lock);
    std::lock_guard again(state->lock);
    state->recent["games"]["g"] = {{"last_played", "2025-03-01T12:00:00"}};
    state->save();
    state->save_installed(Json{{"games", {{"g", Json::object()}}}});
    state->write(state->root / "extra.json", Json::object());
    EXPECT_TRUE(fs::exists(state->root / "extra.json"));
}

TEST_F(WriteTest, WritersOnManyThreadsNeverOverlapAndNoUpdateIsLost) {
    auto writer = std::make_shared<RecordingWriter>();
    auto state = make(writer);
    state->recent["count"] = 0;
    constexpr int threads = 4;
    constexpr int rounds = 25;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (int i = 0; i < rounds; ++i) {
                // The read-modify-write other modules do with "recent".
                std::lock_guard guard(state->lock);
                // The lock spans the read, the change and the save. If it covered less, two
                // threads could read the same count and one increment would vanish.
                state->recent["count"] = state->recent["count"].get<int>() + 1;
                state->save();
            }
        });
    }
    // All threads must be done before the checks, so that the highest count and the file are
    // final.
    for (auto& thread : pool) {
        thread.join();
    }
    EXPECT_EQ(writer->max_inside.load(), 1);
    // 4 threads times 25 rounds must give exactly 100; a lost update would leave less.
    EXPECT_EQ(parse_json_limited(read_file(state->root / "recent.json"))["count"], threads * rounds);
}

}  // namespace
}  // namespace oxle
