// What the server writes into the library and its database: never through a
// link, never half-written where members can fetch it, never disagreeing
// after a kill, and uploads never left "verifying".
#include "storage_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "raw_client.hpp"
#include "state/errors.hpp"
#include "support/tmpfs.hpp"
#include "support/waiting.hpp"
#include "transport/transport.hpp"

namespace oxle::test {
namespace {

namespace fs = std::filesystem;

using Storage = StorageServer;

json runtimes_document(const std::string& note) {
    return json{{"runtimes", json::array()}, {"note", note}};
}

// Files in `folder` whose names hold `part`.
std::vector<std::string> names_with(const fs::path& folder, const std::string& part) {
    std::vector<std::string> found;
    // A missing folder gives an empty list, not an exception. An empty `part` is found in every
    // name, so it lists the whole folder.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().filename().string().find(part) != std::string::npos)
            found.push_back(entry.path().filename().string());
    return found;
}

// Plants one link per case in the library of a running server, publishes, then checks that nothing
// beyond the library changed. A link at a file name does not stop the publish; a link in place of
// the folder makes the server refuse.
TEST_F(Storage, ManifestWritesNeverFollowLinks) {
    struct Case {
        const char* name;
        // Places the link; `outside` is a folder beyond the library.
        void (*plant)(const fs::path& library, const fs::path& outside);
        bool publishes;  // false: refused, as the manifest's folder is a link
    };
    const std::vector<Case> cases = {
        {"temporary name links out",
         [](const fs::path& lib, const fs::path& out) {
             fs::create_directories(lib / "api");
             fs::create_symlink(out / "victim", lib / "api" / "runtimes.json.tmp");
         },
         true},
        {"manifest links out",
         [](const fs::path& lib, const fs::path& out) {
             fs::create_directories(lib / "api");
             fs::create_symlink(out / "victim", lib / "api" / "runtimes.json");
         },
         true},
        {"folder links out",
         [](const fs::path& lib, const fs::path& out) {
             fs::remove_all(lib / "api");
             fs::create_directory_symlink(out, lib / "api");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder outside;
        // These are the two names a write through a link would hit: `victim` through a linked
        // file, `runtimes.json` through the linked folder.
        write_file(outside / "victim", "precious");
        write_file(outside / "runtimes.json", "precious");
        // Also clears the token, so start() signs in to the new database instead of using a
        // session from the last one.
        fresh_data();
        start();
        c.plant(library(), outside.path());
        Reply r = publish("runtimes", 0, runtimes_document("first"));
        EXPECT_EQ(read_file(outside / "victim"), "precious");
        EXPECT_EQ(read_file(outside / "runtimes.json"), "precious");
        // Two files were there at first; a third would be something written through the link, such
        // as a temporary file.
        EXPECT_EQ(names_with(outside.path(), "").size(), 2u);
        if (c.publishes) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_FALSE(fs::is_symlink(library() / "api" / "runtimes.json"));
            EXPECT_EQ(member_file("api%2Fruntimes.json").value()["note"], "first");
        } else {
            EXPECT_EQ(r.status, 409) << r.body;
            EXPECT_NE(r.detail().find("link"), std::string::npos) << r.detail();
            EXPECT_EQ(record("runtimes")["revision"], 0) << "a refused publish stores nothing";
        }
        // Stops the process before `outside` is removed at the end of the case. The reset leaves
        // `server` null, so TearDown does not stop it a second time.
        server->stop(SIGKILL);
        server.reset();
    }
}

// Constructs the process directly instead of through start(), since the start is expected to fail
// with an exception, whose text must speak of the link.
TEST_F(Storage, DemoSeedingNeverWritesThroughALink) {
    TempFolder outside;
    fs::create_directories(dir.path() / "shelf");
    fs::create_directory_symlink(outside.path(), dir.path() / "shelf" / "downloads");
    try {
        ServerProcess demo(
            data(), {"--listen", "127.0.0.1:0", "--demo", "--library", (dir.path() / "shelf").string()},
            FAST_HASHING);
        ADD_FAILURE() << "the server seeded its demo through the link";
    } catch (const std::runtime_error& refused) {
        EXPECT_NE(std::string(refused.what()).find("link"), std::string::npos) << refused.what();
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Each target is refused when the upload is created, before any bytes are sent. A name that is
// unacceptable in itself gives 400; one that clashes with what is in the library gives 409.
TEST_F(Storage, UploadTargetsThatCanNeverBePublishedAreRefusedAtCreation) {
    TempFolder outside;
    start();
    fs::create_directories(library() / "downloads");
    write_file(library() / "downloads" / "plain-file", "x");
    // `gone` and `nowhere` are never created, so both links dangle. An existence check that
    // follows links would report these names as free.
    fs::create_symlink(library() / "downloads" / "gone", library() / "downloads" / "dangling.zip");
    fs::create_directory_symlink(library() / "downloads" / "nowhere", library() / "downloads" / "lost");
    fs::create_directory_symlink(outside.path(), library() / "downloads" / "out");
    struct Case {
        const char* name;
        std::string path;
        int status;
    };
    // With a limit of 255 bytes per name, 256 letters and ".zip" make 260 and are refused, while
    // the 255 letters after the loop just fit.
    const std::vector<Case> cases = {
        {"parent is a file", "downloads/plain-file/game.zip", 409},
        {"name over the file system's limit", "downloads/" + std::string(256, 'n') + ".zip", 400},
        {"folder name over the limit", "downloads/" + std::string(300, 'f') + "/game.zip", 400},
        {"target is a dangling link", "downloads/dangling.zip", 409},
        {"parent is a dangling link", "downloads/lost/game.zip", 409},
        {"parent links out of the library", "downloads/out/game.zip", 409},
        {"the server's temporary name", "downloads/.oxle-upload-1.tmp", 400},
        {"a temporary name as a folder", "downloads/.oxle-work/game.zip", 400},
    };
    for (const auto& c : cases) {
        Reply r = create(c.path, "abc");
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_FALSE(r.detail().empty()) << c.name;
    }
    // A name at the limit, in a folder still to be made, is fine.
    EXPECT_EQ(create("downloads/new-folder/" + std::string(255, 'm'), "abc").status, 201);
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Plants files named like the server's temporaries while it runs, then asks for them as a member
// and through the administrator's listing. The ordinary file beside them shows that the folder is
// served and listed at all.
TEST_F(Storage, TheServersTemporaryFilesAreNeverServedOrListed) {
    start();
    write_file(library() / "api" / ".oxle-write-1-1.tmp", "{\"half");
    write_file(library() / "downloads" / ".oxle-upload-3.tmp", "half a game");
    write_file(library() / "downloads" / "whole.zip", "a game");
    for (const char* path : {"api%2F.oxle-write-1-1.tmp", "downloads%2F.oxle-upload-3.tmp"})
        EXPECT_EQ(member_file(path).status, 404) << path;
    EXPECT_EQ(member_file("downloads%2Fwhole.zip").body, "a game");
    json listing = server->call("GET", "/api/v2/admin/files?prefix=downloads", token).value()["files"];
    ASSERT_EQ(listing.size(), 1u) << listing.dump();
    EXPECT_EQ(listing[0]["path"], "downloads/whole.zip");
    // What an interrupted manifest write left goes at the next start.
    kill_and_restart();
    EXPECT_FALSE(fs::exists(library() / "api" / ".oxle-write-1-1.tmp"));
}

// A revision is committed to the database before the file is renamed into place, so a kill between
// the two leaves an older file. The next start makes the file match the database again. Content
// that is not the previous revision is first kept as a backup.
TEST_F(Storage, ManifestFileIsMadeEqualToTheCommittedRevisionAtStart) {
    struct Case {
        const char* name;
        bool previous;  // the file holds the revision before the committed one
        int backups;    // backups afterwards
    };
    // Publishing "two" backs up revision 1, which makes one backup. The older file adds none, as
    // its content is that same revision; the hand edit is saved as a second.
    const std::vector<Case> cases = {
        {"stopped between commit and rename", true, 1},
        {"edited by hand meanwhile", false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_data();
        start();
        ASSERT_EQ(publish("runtimes", 0, runtimes_document("one")).status, 200);
        std::string first = read_file(library() / "api" / "runtimes.json");
        ASSERT_EQ(publish("runtimes", 1, runtimes_document("two")).status, 200);
        server->stop(SIGKILL);
        // What a kill leaves: the database holds revision 2, the file is older or another.
        write_file(library() / "api" / "runtimes.json",
                   c.previous ? first : runtimes_document("by hand").dump(2) + "\n");
        start();
        EXPECT_EQ(member_file("api%2Fruntimes.json").value()["note"], "two");
        json now = record("runtimes");
        EXPECT_EQ(now["revision"], 2);
        json backups = server->call("GET", DOCUMENT_PATH + "runtimes/backups", token).value();
        EXPECT_EQ(backups.size(), static_cast<std::size_t>(c.backups)) << backups.dump();
        // The next publish still backs up the committed revision it replaces.
        ASSERT_EQ(publish("runtimes", 2, runtimes_document("three")).status, 200);
        backups = server->call("GET", DOCUMENT_PATH + "runtimes/backups", token).value();
        ASSERT_EQ(backups.size(), static_cast<std::size_t>(c.backups) + 1) << backups.dump();
        // The newest backup comes first in the list.
        EXPECT_EQ(backups[0]["revision"], 2);
        server->stop(SIGKILL);
        server.reset();
    }
}

// The manifest is placed before the first start, so the server finds a file it has no revision for
// and takes it in as revision 1, with a backup.
TEST_F(Storage, AnOperatorsManifestIsImportedAsTheFirstRevision) {
    json placed = json{{"dependencies", json::array({json{{"id", "vcredist"}}})}};
    write_file(data() / "library" / "api" / "dependencies.json", placed.dump(2));
    start();
    json first = record("dependencies");
    EXPECT_EQ(first["revision"], 1);
    EXPECT_EQ(first["document"], placed);
    json backups = server->call("GET", DOCUMENT_PATH + "dependencies/backups", token).value();
    ASSERT_EQ(backups.size(), 1u);

    // The editor publishes over it; the operator's version stays restorable.
    ASSERT_EQ(publish("dependencies", 0, json::object()).status, 409) << "revision 0 is stale now";
    ASSERT_EQ(publish("dependencies", 1, json{{"dependencies", json::array()}}).status, 200);
    backups = server->call("GET", DOCUMENT_PATH + "dependencies/backups", token).value();
    // Still one: the import already backed up the revision this publish replaces, so no second
    // copy is made.
    ASSERT_EQ(backups.size(), 1u) << backups.dump();
    // A restore is itself a change against the current revision, which is 2 after the publish
    // above. The backup's id is a number in the listing but is sent as a string.
    Reply restored =
        server->call("POST", DOCUMENT_PATH + "dependencies/restore", token,
                     json{{"revision", 2}, {"backup", std::to_string(backups[0]["id"].get<int>())}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(member_file("api%2Fdependencies.json").value(), placed);

    // One placed while the server runs is seen by the next editor.
    write_file(library() / "api" / "runtimes.json", runtimes_document("by the operator").dump());
    // Reading the record is enough to take in the new file; no restart or publish comes between.
    EXPECT_EQ(record("runtimes")["document"]["note"], "by the operator");
}

// A file that is not JSON cannot be imported as a revision, so the publish is refused and the
// operator's bytes stay as they are.
TEST_F(Storage, AnOperatorsUnreadableManifestIsNeverReplacedUnseen) {
    write_file(data() / "library" / "api" / "runtimes.json", "{ not json");
    start();
    Reply r = publish("runtimes", 0, runtimes_document("editor"));
    EXPECT_EQ(r.status, 409) << r.body;
    // A stale revision also gives 409, so the detail must name the file to show that this is the
    // reason.
    EXPECT_NE(r.detail().find("api/runtimes.json"), std::string::npos) << r.detail();
    EXPECT_EQ(read_file(library() / "api" / "runtimes.json"), "{ not json");
}

// What a kill during the final check leaves, set up on a stopped server.
enum class Left { Staged, Linked, Published, Lost, WrongBytes };

// Sets up each kill point exactly instead of racing for it. All bytes are sent but no finish is
// requested; then the stopped server's database and files are put into the state a kill would
// leave. The restart has to settle the upload as complete or failed.
TEST_F(Storage, UploadsLeftVerifyingByAKillAreCheckedAgainAtStart) {
    struct Case {
        const char* name;
        Left left;
        const char* state;
    };
    const std::vector<Case> cases = {
        {"all bytes staged, not yet published", Left::Staged, "complete"},
        {"published, staging file still linked", Left::Linked, "complete"},
        {"published, staging file removed", Left::Published, "complete"},
        {"staging file lost", Left::Lost, "failed"},
        {"staged bytes differ", Left::WrongBytes, "failed"},
    };
    // All cases share this data folder; `n` gives each its own path and content.
    start();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = bytes_of(9000, static_cast<char>('a' + n));
        std::string path = "downloads/verifying-" + std::to_string(n++) + ".zip";
        Reply created = create(path, bytes);
        ASSERT_EQ(created.status, 201) << created.body;
        std::string id = created.value()["id"];
        ASSERT_TRUE(send_bytes(id, bytes));
        server->stop(SIGKILL);
        sql("UPDATE uploads SET state = 'verifying' WHERE id = " + id);
        fs::path target = library() / path;
        // Nothing may have been published yet, and neither a hard link nor a rename makes a
        // missing folder.
        fs::create_directories(target.parent_path());
        // Both names now refer to one file, as when publishing stopped between linking the target
        // and removing the staging name.
        if (c.left == Left::Linked) fs::create_hard_link(staging(id), target);
        if (c.left == Left::Published) fs::rename(staging(id), target);
        if (c.left == Left::Lost) fs::remove(staging(id));
        // The length is the same as the real content's, so the size cannot give it away and the
        // hash has to.
        if (c.left == Left::WrongBytes) write_file(staging(id), bytes_of(9000, 'z'));
        start();
        json status = upload_status(id);
        EXPECT_EQ(status["state"], c.state) << status.dump();
        if (std::string(c.state) == "complete") {
            EXPECT_EQ(read_file(target), bytes);
        } else {
            EXPECT_FALSE(status.value("error", "").empty());
            EXPECT_FALSE(fs::exists(target));
            EXPECT_EQ(create(path, bytes).status, 201) << "the target is free again";
        }
        EXPECT_FALSE(fs::exists(staging(id)));
        EXPECT_EQ(server->call("DELETE", UPLOAD_PATH + "/" + id, token).status / 100, 2);
    }
}

// Covers two moments at which a discard must be refused: while a chunk is still arriving, and
// while the finish checks the file. Both answer 409 and must leave the upload as it was.
TEST_F(Storage, DiscardWaitsForTheFinishAndForAChunkInFlight) {
    start();
    std::string bytes = bytes_of(6000);
    Reply created = create("downloads/discard.zip", bytes);
    ASSERT_EQ(created.status, 201);
    std::string id = created.value()["id"];
    {
        // The request announces 4096 bytes but sends only 1000 at first, which keeps the chunk
        // open for as long as the test needs.
        RawClient raw(server->port());
        ASSERT_TRUE(
            raw.send("PUT " + UPLOAD_PATH + "/" + id +
                     "/chunk?offset=0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " +
                     token + "\r\nContent-Length: 4096\r\n\r\n" + bytes.substr(0, 1000)));
        // Once the staging file holds the 1000 bytes, the server is surely inside the chunk
        // request. A discard sent earlier could arrive before it.
        ASSERT_TRUE(eventually([&] {
            std::error_code ec;
            // On an error file_size returns the largest value of its type, which would pass the
            // comparison; hence the check of `ec`.
            return fs::file_size(staging(id), ec) >= 1000 && !ec;
        }));
        Reply refused = server->call("DELETE", UPLOAD_PATH + "/" + id, token);
        EXPECT_EQ(refused.status, 409) << refused.body;
        EXPECT_NE(refused.detail().find("chunk"), std::string::npos);
        ASSERT_TRUE(raw.send(bytes.substr(1000, 3096)));
        // "Connection: close" ends the stream after the answer, so this normally returns long
        // before 100000 bytes or 30 seconds.
        std::string answer = raw.read(100000, std::chrono::seconds(30));
        EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    }
    EXPECT_EQ(upload_status(id)["offset"], 4096);
    // A finish under way: set as the check leaves it while it hashes and publishes.
    sql("UPDATE uploads SET state = 'verifying' WHERE id = " + id);
    Reply refused = server->call("DELETE", UPLOAD_PATH + "/" + id, token);
    EXPECT_EQ(refused.status, 409) << refused.body;
    EXPECT_EQ(upload_status(id)["state"], "verifying");
}

// Writes a file into `folder` until its file system is full; bounded.
void fill(const fs::path& folder) {
    // Tests delete `filler` by this name to make room again, so all the filling has to go into
    // this one file.
    int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(64 << 10, 'f');
    // Large blocks come first, at most 16384 * 64 KiB = 1 GiB in case the volume is not small. A
    // short write counts as progress; the smaller writes below then take up what is left.
    for (int i = 0; i < 16384 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    for (int i = 0; i < 1024 && ::write(fd, block.data(), 512) > 0; ++i) {
    }
    ::close(fd);
}

// Puts the library on a 1 MiB tmpfs while the data folder stays outside it. Staging files and
// library are then on different file systems, where neither a hard link nor a rename works, so
// publishing an upload has to copy.
class SeparateLibrary : public StorageServer {
  protected:
    void SetUp() override {
        mount = std::make_unique<TmpfsMount>(dir.path() / "volume", "size=1m,mode=0700");
        // GTEST_SKIP returns from SetUp before a server exists, yet TearDown still runs; that is
        // why it tests the pointer.
        if (!mount->mounted()) GTEST_SKIP() << mount->problem();
        library_ = dir.path() / "volume" / "library";
        fs::create_directories(library_);
        start();
    }
    void TearDown() override {
        // The process goes before the mount, since a volume that is in use cannot normally be
        // unmounted.
        if (server) server->stop(SIGKILL);
        server.reset();
        mount.reset();
    }
    std::unique_ptr<TmpfsMount> mount;
};

// No bytes are sent, so the declared sizes count. On 1 MiB the first 600 KiB fit, a second 600 KiB
// would make 1200 KiB, and 100 KiB still fit at 700 KiB. The refused upload is therefore not
// counted.
TEST_F(SeparateLibrary, FreeSpaceCountsEveryPendingUpload) {
    std::string bytes = bytes_of(600 << 10);
    ASSERT_EQ(create("downloads/first.zip", bytes).status, 201);
    Reply second = create("downloads/second.zip", bytes);
    EXPECT_EQ(second.status, 507) << second.body;
    EXPECT_NE(second.detail().find("free space"), std::string::npos);
    EXPECT_EQ(create("downloads/small.zip", bytes_of(100 << 10)).status, 201);
}

// Unlike a hard link, the target here is a separate file with the same content, so the server has
// to recognise it by its bytes.
TEST_F(SeparateLibrary, AnUploadCopiedInBeforeAKillIsRecognisedAsPublished) {
    std::string bytes = bytes_of(50000);
    Reply created = create("downloads/copied.zip", bytes);
    ASSERT_EQ(created.status, 201) << created.body;
    std::string id = created.value()["id"];
    ASSERT_TRUE(send_bytes(id, bytes));
    server->stop(SIGKILL);
    // The kill came after the copy was linked at its name, before the staging file went.
    sql("UPDATE uploads SET state = 'verifying' WHERE id = " + id);
    write_file(library() / "downloads" / "copied.zip", bytes);
    start();
    json status = upload_status(id);
    EXPECT_EQ(status["state"], "complete") << status.dump();
    EXPECT_EQ(read_file(library() / "downloads" / "copied.zip"), bytes);
    EXPECT_FALSE(fs::exists(staging(id)));
}

TEST_F(SeparateLibrary, AManifestNeedsRoomOnlyForItselfInTheLibrary) {
    json document = runtimes_document(std::string(300 << 10, 'n'));
    Reply r = publish("runtimes", 0, document);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(member_file("api%2Fruntimes.json").value(), document);
}

// The copy runs out of room only at the finish: creation saw enough free space, and the chunks
// went to the staging file outside the volume. fill() takes the space in between.
TEST_F(SeparateLibrary, ACopyThatFillsTheLibraryFailsCleanly) {
    std::string bytes = bytes_of(300 << 10);
    Reply created = create("downloads/big.zip", bytes);
    ASSERT_EQ(created.status, 201) << created.body;
    std::string id = created.value()["id"];
    ASSERT_TRUE(send_bytes(id, bytes));
    fs::create_directories(library() / "downloads");
    fill(library() / "downloads");
    // The request succeeds with 200 even though the copy fails; the outcome is in the upload's
    // state.
    Reply finish = server->call("POST", UPLOAD_PATH + "/" + id + "/finish", token);
    EXPECT_EQ(finish.status, 200) << finish.body;
    json status = upload_status(id);
    EXPECT_EQ(status["state"], "failed") << status.dump();
    EXPECT_NE(status.value("error", "").find("space"), std::string::npos) << status.dump();
    EXPECT_FALSE(fs::exists(library() / "downloads" / "big.zip"));
    EXPECT_TRUE(names_with(library() / "downloads", ".oxle-").empty());
    EXPECT_FALSE(fs::exists(staging(id)));
    // Room again: the same file goes up under the same name.
    fs::remove(library() / "downloads" / "filler");
    // The failed upload is discarded first; the second attempt gets an id of its own.
    EXPECT_EQ(server->call("DELETE", UPLOAD_PATH + "/" + id, token).status / 100, 2);
    Reply again = create("downloads/big.zip", bytes);
    ASSERT_EQ(again.status, 201) << again.body;
    std::string next = again.value()["id"];
    ASSERT_TRUE(send_bytes(next, bytes));
    ASSERT_EQ(server->call("POST", UPLOAD_PATH + "/" + next + "/finish", token).status, 200);
    EXPECT_EQ(upload_status(next)["state"], "complete");
    EXPECT_EQ(read_file(library() / "downloads" / "big.zip"), bytes);
}

}  // namespace
}  // namespace oxle::test

namespace oxle::test {
namespace {

// The data folder (and the library in it) on a small volume that is then filled.
class FullDisk : public StorageServer {
  protected:
    void SetUp() override {
        mount = std::make_unique<TmpfsMount>(dir.path() / "volume", mount_options);
        if (!mount->mounted()) GTEST_SKIP() << mount->problem();
        // Moves the data folder, with the library inside it, onto the mount, so that both share
        // one limit. It has to be set before start(), which passes data() to the process.
        data_root_ = "volume/data";
        start();
    }
    void TearDown() override {
        if (server) server->stop(SIGKILL);
        server.reset();
        mount.reset();
    }
    std::filesystem::path volume() const { return dir.path() / "volume"; }
    // A member, so that a derived fixture can change it before SetUp mounts the volume.
    std::string mount_options = "size=8m,mode=0700";
    std::unique_ptr<TmpfsMount> mount;
};

// A volume with room for bytes but no more files.
class NoFilesLeft : public FullDisk {
  protected:
    // The constructor runs before SetUp, so the mount already gets the limit of 64 inodes, while
    // the 8 MiB for bytes stay the same.
    NoFilesLeft() { mount_options = "size=8m,nr_inodes=64,mode=0700"; }
};

// The demo written into a library on a volume too small for it.
class TinyLibrary : public StorageServer {
  protected:
    void SetUp() override {
        mount = std::make_unique<TmpfsMount>(dir.path() / "volume", "size=96k,mode=0700");
        if (!mount->mounted()) GTEST_SKIP() << mount->problem();
    }
    void TearDown() override { mount.reset(); }
    std::unique_ptr<TmpfsMount> mount;
};

TEST_F(TinyLibrary, AWriteThatMeetsAFullDiskLeavesNoTemporaryFile) {
    fs::path shelf = dir.path() / "volume";
    EXPECT_THROW(ServerProcess(data(), {"--listen", "127.0.0.1:0", "--demo", "--library", shelf.string()},
                               FAST_HASHING),
                 std::runtime_error);
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(shelf, ec))
        if (entry.path().filename().string().find("tmp") != std::string::npos) left.push_back(entry.path());
    // front() is reached only when the check fails, and then the list is not empty.
    EXPECT_TRUE(left.empty()) << left.front();
    // Without this, a volume that was never written to would pass the check above.
    EXPECT_GT(std::distance(fs::recursive_directory_iterator(shelf, ec), fs::recursive_directory_iterator()),
              0)
        << "the demo began to be written";
}

TEST_F(NoFilesLeft, AnUploadWhoseStagingFileCannotBeMadeIsRefusedWith507) {
    // 200 attempts are more than the 64 inodes, so creation fails before the loop runs out. The
    // files are empty, which leaves the space for bytes free.
    for (int i = 0; i < 200; ++i) {
        int fd =
            ::open((volume() / ("inode-" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) break;
        ::close(fd);
    }
    // Three bytes would fit, so the 507 has to come from the staging file that cannot be created.
    Reply r = create("downloads/no-room.zip", "abc");
    EXPECT_EQ(r.status, 507) << r.body;
    EXPECT_NE(r.detail().find("full"), std::string::npos) << r.body;
    EXPECT_TRUE(server->call("GET", UPLOAD_PATH, token).value().empty()) << "nothing is left pending";
}

// What the desktop client shows for the server's 507s: the server's sentence, unchanged.
TEST_F(FullDisk, TheClientShowsAFullDiskAsTheServersSentence) {
    Transport client(server->origin());
    // Signs in while there is room, so that only the requests under test meet the full disk.
    client.login("keeper", "keeper-password-1");
    fill(volume());
    struct Case {
        const char* name;
        std::string path, method;
        Json body;
        std::string sentence;
    };
    // The upload only declares 1 MiB and a hash of the right length; it is to be refused before a
    // chunk is sent.
    const std::vector<Case> cases = {
        {"publish", "/api/v2/admin/documents/runtimes", "PUT",
         Json{{"revision", 0},
              {"document", Json{{"runtimes", Json::array()}, {"note", std::string(100000, 'n')}}}},
         "The server does not have enough free space to publish this document."},
        {"upload", "/api/v2/admin/uploads", "POST",
         Json{{"path", "downloads/full.zip"}, {"size", 1 << 20}, {"sha256", std::string(64, 'a')}},
         "The server does not have enough free space for this upload."},
    };
    for (const auto& c : cases) {
        try {
            client.api(c.path, c.method, c.body);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const ApiError& refused) {
            EXPECT_EQ(refused.status, 507) << c.name;
            // The whole text is compared, so a prefix or status added by the client would fail.
            EXPECT_EQ(std::string(refused.what()), c.sentence) << c.name;
        }
    }
}

// Follows one server through a full disk: data written with room, refusals while full, a stop and
// restart still full, then recovery once the filler is gone. What was acknowledged on the way must
// still be readable after the restart.
TEST_F(FullDisk, RefusesWithOneSentenceKeepsServingAndLosesNothing) {
    ASSERT_EQ(publish("runtimes", 0, runtimes_document("kept")).status, 200);
    std::string before = read_file(library() / "api" / "runtimes.json");
    Reply ticket = server->call("POST", "/api/v2/tickets", token,
                                json{{"kind", "bug"}, {"subject", "before"}, {"body", "written with room"}});
    ASSERT_EQ(ticket.status, 201) << ticket.body;
    fill(volume());

    // A publish that cannot fit is refused before anything is written.
    Reply big = publish("runtimes", 1, runtimes_document(std::string(200000, 'x')));
    EXPECT_EQ(big.status, 507) << big.body;
    EXPECT_NE(big.detail().find("space"), std::string::npos) << big.detail();
    EXPECT_EQ(read_file(library() / "api" / "runtimes.json"), before);
    EXPECT_TRUE(names_with(library() / "api", "tmp").empty());
    EXPECT_EQ(record("runtimes")["revision"], 1);

    // Writes the database cannot take: 507 with a sentence, never 500.
    std::vector<int> acknowledged;
    // Some of these may still fit into space the database already holds, so both 201 and 507 are
    // accepted. The ids answered with 201 are looked up again after the restart.
    for (int i = 0; i < 40; ++i) {
        Reply r = server->call(
            "POST", "/api/v2/tickets", token,
            json{
                {"kind", "bug"}, {"subject", "full " + std::to_string(i)}, {"body", std::string(2000, 'b')}});
        EXPECT_TRUE(r.status == 201 || r.status == 507) << r.status << " " << r.body;
        if (r.status == 507) {
            EXPECT_NE(r.detail().find("disk is full"), std::string::npos) << r.body;
        }
        if (r.status == 201) acknowledged.push_back(r.value()["id"].get<int>());
    }
    // Still serving members.
    EXPECT_EQ(member_file("api%2Fruntimes.json").body, before);
    EXPECT_EQ(server->call("GET", "/api/v2/tickets", token).status, 200);

    // A restart on the full disk still signs members in.
    EXPECT_EQ(server->stop(SIGTERM), 0);
    start();
    // start() reuses the old token, so this is the only new sign-in made while the disk is full.
    EXPECT_NO_THROW(server->login("keeper", "keeper-password-1", "after the restart"));
    std::string tickets = server->call("GET", "/api/v2/tickets", token).body;
    EXPECT_NE(tickets.find("before"), std::string::npos);
    for (int id : acknowledged)
        EXPECT_EQ(server->call("GET", "/api/v2/tickets/" + std::to_string(id), token).status, 200) << id;

    // Room again: publishes go through.
    std::filesystem::remove(volume() / "filler");
    // Revision 1 is still the current one, as the refused publish stored nothing.
    Reply after = publish("runtimes", 1, runtimes_document("after"));
    EXPECT_EQ(after.status, 200) << after.body;
    EXPECT_EQ(member_file("api%2Fruntimes.json").value()["note"], "after");
}

}  // namespace
}  // namespace oxle::test
