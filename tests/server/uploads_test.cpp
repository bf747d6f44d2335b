// Verified chunked uploads and the library folder listing end to end.
#include "raw_client.hpp"
#include "state/state.hpp"
#include "support/demo_server.hpp"

#include <sqlite3.h>

#include <fstream>
#include <set>
#include <thread>

namespace oxle::test {
namespace {

using namespace std::chrono_literals;

const std::string UPLOADS = "/api/v2/admin/uploads";

// A demo server that hands out 4 KiB chunks, so small files take several.
class Uploads : public ::testing::Test {
  protected:
    // Every test gets its own folder and server process, so uploads and files from one test are
    // not seen by another. The accounts are read from the lines the server printed while starting,
    // and both tokens are taken once and reused.
    void SetUp() override {
        server = std::make_unique<ServerProcess>(
            data(),
            std::vector<std::string>{"--listen", "127.0.0.1:0", "--demo", "--upload-chunk-bytes", "4096"},
            FAST_HASHING);
        auto admin = server->account("demo administrator: ");
        auto member = server->account("demo member: ");
        token = server->login(admin.first, admin.second);
        member_token = server->login(member.first, member.second);
    }
    // Stopping here also checks that the server exits with status 0 after each test, including one
    // that replaced the process midway.
    void TearDown() override { EXPECT_EQ(server->stop(SIGTERM), 0); }
    std::filesystem::path data() const { return dir.path() / "data"; }
    std::filesystem::path library() const { return data() / "library"; }

    // Creates an upload for `bytes` at `path`; returns its id.
    std::string create(const std::string& path, const std::string& bytes) {
        // The size and the hash are declared before any content is sent; the server checks the
        // content against them when the upload is finished.
        Reply r = server->call("POST", UPLOADS, token,
                               json{{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
        EXPECT_EQ(r.status, 201) << r.body;
        // A failed creation has already been reported, so a placeholder id lets the helper return
        // instead of reading an id from an error body.
        if (r.status != 201) return "0";
        EXPECT_EQ(r.value()["chunk_bytes"], 4096);
        return r.value()["id"].get<std::string>();
    }
    Reply chunk(const std::string& id, std::uint64_t offset, const std::string& bytes) {
        // Passing a std::string picks the overload that sends the bytes as they are; the JSON
        // overload would quote and escape them.
        return server->call("PUT", UPLOADS + "/" + id + "/chunk?offset=" + std::to_string(offset), token,
                            bytes);
    }
    // Sends `bytes` in chunks and finishes; returns the status record.
    json send_all(const std::string& id, const std::string& bytes) {
        std::uint64_t offset = 0;
        // Continues from the offset the server reports and not from a local count. For 10000 bytes
        // the chunks start at 0, 4096 and 8192, the last holding 1808 bytes. The cap on rounds
        // ends the loop should the offset stop advancing.
        for (int rounds = 0; offset < bytes.size() && rounds < 1000; ++rounds) {
            Reply r = chunk(id, offset, bytes.substr(offset, 4096));
            EXPECT_EQ(r.status, 200) << r.body;
            if (r.status != 200) break;
            offset = r.value()["offset"];
        }
        // Finishing answers 200 even when verification fails. The outcome is in the "state" of the
        // record fetched next, so callers must look there.
        EXPECT_EQ(server->call("POST", UPLOADS + "/" + id + "/finish", token).status, 200);
        return server->call("GET", UPLOADS + "/" + id, token).value();
    }
    std::size_t staged(const std::string& id) {
        std::error_code ec;
        auto size = std::filesystem::file_size(data() / "uploads" / (id + ".part"), ec);
        // On an error file_size returns the largest possible value, so the error code decides. A
        // missing file and an empty one both read as 0.
        return ec ? 0 : size;
    }

    // Members are destroyed in reverse order, so the server process goes before the folder it
    // works in.
    TempFolder dir;
    std::unique_ptr<ServerProcess> server;
    std::string token, member_token;
};

// Makes repeatable lower-case text for the default seed. Each byte depends only on its index, so a
// shorter pattern is a prefix of a longer one. The i / 251 term shifts the sequence every 251
// bytes, which keeps it from simply repeating every 26: index 250 gives offset 8 and index 251
// gives 16.
std::string pattern(std::size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
    return bytes;
}

// Walks one upload through its whole life: pending at offset 0, complete after the last chunk and
// the finish, readable by a member, and at last deleted as a record while the published file
// stays.
TEST_F(Uploads, FileIsVerifiedAndPublishedInChunks) {
    std::string bytes = pattern(10000);
    std::string id = create("downloads/linux/new-game-1.0.zip", bytes);
    json pending = server->call("GET", UPLOADS, token).value();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["id"], id);
    EXPECT_EQ(pending[0]["path"], "downloads/linux/new-game-1.0.zip");
    EXPECT_EQ(pending[0]["offset"], 0);
    EXPECT_EQ(pending[0]["size"], 10000);
    EXPECT_FALSE(pending[0]["state"].get<std::string>().empty());

    json done = send_all(id, bytes);
    EXPECT_EQ(done["state"], "complete") << done.dump();
    EXPECT_EQ(done["sha256"], sha256_hex(bytes));
    EXPECT_EQ(done["path"], "downloads/linux/new-game-1.0.zip");
    EXPECT_EQ(read_file(library() / "downloads/linux/new-game-1.0.zip"), bytes);
    // Once published, the staged copy must be gone, so the content does not take up space twice.
    EXPECT_FALSE(std::filesystem::exists(data() / "uploads" / (id + ".part")));
    Reply member_view =
        server->call("GET", "/api/v2/files?path=downloads%2Flinux%2Fnew-game-1.0.zip", member_token);
    EXPECT_EQ(member_view.body, bytes);

    // Dividing by 100 accepts any 2xx status, so the test does not depend on which success code
    // deletion uses.
    EXPECT_EQ(server->call("DELETE", UPLOADS + "/" + id, token).status / 100, 2);
    EXPECT_EQ(server->call("GET", UPLOADS + "/" + id, token).status, 404);
    EXPECT_TRUE(server->call("GET", UPLOADS, token).value().empty());
    // Deleting the upload removes its record only; the file in the library must remain unchanged.
    EXPECT_EQ(read_file(library() / "downloads/linux/new-game-1.0.zip"), bytes);

    std::set<std::string> actions;
    for (const auto& e : server->call("GET", "/api/v2/admin/audit", token).value())
        actions.insert(e["action"]);
    EXPECT_TRUE(actions.count("upload_created"));
    EXPECT_TRUE(actions.count("upload_published"));
}

TEST_F(Uploads, CreateRefusals) {
    std::filesystem::create_directories(library() / "covers");
    std::ofstream(library() / "covers" / "taken.png") << "x";
    std::string sha = sha256_hex("x");
    // This upload stays pending for the whole test, so that a second one for the same path can be
    // refused with 409 below.
    ASSERT_EQ(
        server->call("POST", UPLOADS, token, json{{"path", "covers/held.png"}, {"size", 1}, {"sha256", sha}})
            .status,
        201);
    struct Case {
        const char* name;
        json body;
        int status;
    };
    auto with_path = [&](const std::string& path) {
        return json{{"path", path}, {"size", 1}, {"sha256", sha}};
    };
    // Rows differ from a valid request in one respect, so the status belongs to that fault.
    // Malformed input gives 400, a path that is taken or reserved gives 409, and one byte more
    // than 16 GiB gives 413. The upper-case hash keeps its full length by replacing two
    // characters, while the short one loses a single character.
    const std::vector<Case> cases = {
        {"dot dot", with_path("downloads/../api/x.zip"), 400},
        {"absolute", with_path("/downloads/x.zip"), 400},
        {"backslash", with_path("downloads\\x.zip"), 400},
        {"empty segment", with_path("downloads//x.zip"), 400},
        {"control character", with_path("downloads/x\ty.zip"), 400},
        {"ends with slash", with_path("downloads/new/"), 400},
        {"outside the three folders", with_path("api/catalog.json"), 400},
        {"bare folder name", with_path("downloads"), 400},
        {"existing file", with_path("covers/taken.png"), 409},
        {"target of a pending upload", with_path("covers/held.png"), 409},
        {"path not text", json{{"path", 5}, {"size", 1}, {"sha256", sha}}, 400},
        {"zero bytes", json{{"path", "downloads/a.zip"}, {"size", 0}, {"sha256", sha}}, 400},
        {"negative size", json{{"path", "downloads/a.zip"}, {"size", -5}, {"sha256", sha}}, 400},
        {"size as text", json{{"path", "downloads/a.zip"}, {"size", "1"}, {"sha256", sha}}, 400},
        {"over 16 GiB", json{{"path", "downloads/a.zip"}, {"size", (16ULL << 30) + 1}, {"sha256", sha}}, 413},
        {"upper-case hash", json{{"path", "downloads/a.zip"}, {"size", 1}, {"sha256", "AB" + sha.substr(2)}},
         400},
        {"short hash", json{{"path", "downloads/a.zip"}, {"size", 1}, {"sha256", sha.substr(1)}}, 400},
    };
    for (const auto& c : cases) {
        Reply r = server->call("POST", UPLOADS, token, c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_FALSE(r.detail().empty()) << c.name;
    }
    EXPECT_EQ(read_file(library() / "covers" / "taken.png"), "x");
    // The path is a valid one, so the refusal comes from the member's role alone.
    EXPECT_EQ(server->call("POST", UPLOADS, member_token, with_path("downloads/m.zip")).status, 403);
    EXPECT_EQ(server->call("GET", UPLOADS, member_token).status, 403);
}

// The server accepts a chunk only at the offset it already holds. A refusal for a wrong offset
// reports the held one, which lets a client resume without asking separately.
TEST_F(Uploads, OnlyTheHeldOffsetIsAccepted) {
    std::string bytes = pattern(6000);
    std::string id = create("downloads/offsets.bin", bytes);
    // Skips the first 100 bytes; nothing may be staged, or the file would have a gap.
    Reply ahead = chunk(id, 100, bytes.substr(100, 100));
    EXPECT_EQ(ahead.status, 409);
    EXPECT_EQ(ahead.value()["offset"], 0);
    EXPECT_EQ(staged(id), 0u);

    Reply first = chunk(id, 0, bytes.substr(0, 4096));
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.value()["offset"], 4096);
    // The same chunk again is refused with what the server holds, and nothing changes.
    Reply repeated = chunk(id, 0, bytes.substr(0, 4096));
    EXPECT_EQ(repeated.status, 409);
    EXPECT_EQ(repeated.value()["offset"], 4096);
    EXPECT_EQ(staged(id), 4096u);
    // A body that would pass the declared size is refused and not held.
    Reply past = chunk(id, 4096, bytes.substr(4096) + "extra");
    EXPECT_EQ(past.status, 413);
    EXPECT_EQ(server->call("GET", UPLOADS + "/" + id, token).value()["offset"], 4096);
    EXPECT_EQ(staged(id), 4096u);
    // The explicit std::string is needed: a plain literal converts equally well to a string and to
    // JSON, and the call would be ambiguous.
    Reply bad_offset = server->call("PUT", UPLOADS + "/" + id + "/chunk?offset=x", token, std::string("a"));
    EXPECT_EQ(bad_offset.status, 400);

    // The correct chunk still goes through, so none of the refusals above damaged the upload.
    ASSERT_EQ(chunk(id, 4096, bytes.substr(4096)).status, 200);
    ASSERT_EQ(server->call("POST", UPLOADS + "/" + id + "/finish", token).status, 200);
    EXPECT_EQ(server->call("GET", UPLOADS + "/" + id, token).value()["state"], "complete");
    EXPECT_EQ(read_file(library() / "downloads/offsets.bin"), bytes);
    // Nothing more is taken once finished.
    EXPECT_EQ(chunk(id, 6000, "x").status, 409);
}

// Only 4096 of 6000 bytes arrive. The finish request itself succeeds, but the record must turn to
// "failed" and name the reason, and nothing may reach the library.
TEST_F(Uploads, FinishBeforeAllBytesFails) {
    std::string bytes = pattern(6000);
    std::string id = create("downloads/short.bin", bytes);
    ASSERT_EQ(chunk(id, 0, bytes.substr(0, 4096)).status, 200);
    ASSERT_EQ(server->call("POST", UPLOADS + "/" + id + "/finish", token).status, 200);
    json done = server->call("GET", UPLOADS + "/" + id, token).value();
    EXPECT_EQ(done["state"], "failed");
    EXPECT_NE(done["error"].get<std::string>().find("incomplete"), std::string::npos) << done.dump();
    EXPECT_FALSE(std::filesystem::exists(library() / "downloads/short.bin"));
}

TEST_F(Uploads, WrongHashFailsAndPublishesNothing) {
    std::string bytes = pattern(5000);
    // Written out because create() would compute the matching hash. All 5000 bytes are then sent,
    // which leaves the hash as the only thing that can fail.
    Reply r =
        server->call("POST", UPLOADS, token,
                     json{{"path", "downloads/wrong.bin"}, {"size", 5000}, {"sha256", sha256_hex("other")}});
    ASSERT_EQ(r.status, 201);
    std::string id = r.value()["id"];
    json done = send_all(id, bytes);
    EXPECT_EQ(done["state"], "failed");
    EXPECT_NE(done["error"].get<std::string>().find("SHA-256"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(library() / "downloads/wrong.bin"));
    // The failed upload keeps its record until it is deleted, and deletion must leave no staged
    // file behind.
    EXPECT_EQ(server->call("DELETE", UPLOADS + "/" + id, token).status / 100, 2);
    EXPECT_FALSE(std::filesystem::exists(data() / "uploads" / (id + ".part")));
}

TEST_F(Uploads, FileThatAppearedMeanwhileIsNeverOverwritten) {
    std::string bytes = pattern(3000);
    std::string id = create("downloads/race.bin", bytes);
    ASSERT_EQ(chunk(id, 0, bytes).status, 200);
    // The order matters: a file present before create() would be refused there with 409. Putting
    // it in place after the last chunk leaves the finish step as the one that must notice it.
    std::filesystem::create_directories(library() / "downloads");
    std::ofstream(library() / "downloads" / "race.bin") << "someone else's";
    ASSERT_EQ(server->call("POST", UPLOADS + "/" + id + "/finish", token).status, 200);
    json done = server->call("GET", UPLOADS + "/" + id, token).value();
    EXPECT_EQ(done["state"], "failed");
    EXPECT_NE(done["error"].get<std::string>().find("appeared"), std::string::npos) << done.dump();
    EXPECT_EQ(read_file(library() / "downloads" / "race.bin"), "someone else's");
}

// Declares 4000 bytes, sends 1500 and hangs up. The partial body must not count towards the
// offset, and the same chunk sent again from 0 has to complete the upload.
TEST_F(Uploads, InterruptedChunkLeavesNothingBehind) {
    std::string bytes = pattern(4000);
    std::string id = create("downloads/cut.bin", bytes);
    {
        // The block bounds the client's life: its destructor closes the socket, and that is what
        // cuts the request off.
        RawClient raw(server->port());
        ASSERT_TRUE(raw.send("PUT " + UPLOADS + "/" + id +
                             "/chunk?offset=0 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                             "\r\nContent-Length: 4000\r\n\r\n" + bytes.substr(0, 1500)));
        // Wait until the server has taken the partial body, then hang up.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Watches the staged file because a request that is not complete gets no answer to wait
        // for. The deadline keeps a stuck server from hanging the test; the check after the loop
        // then fails.
        while (staged(id) < 1500 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(staged(id), 1500u);
    }
    // The cut chunk is not counted and the next chunk from 0 completes the upload.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    Reply again;
    // Tries again only on a 409, which can come while the server is still undoing the cut request.
    // The comma expression sleeps 20 ms and then yields true, and it is reached only if the other
    // two conditions hold.
    do {
        again = chunk(id, 0, bytes);
    } while (again.status == 409 && std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(20ms), true));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.value()["offset"], 4000);
    // With all bytes held, the file must still stay out of the library until the finish request.
    EXPECT_FALSE(std::filesystem::exists(library() / "downloads/cut.bin"));
    ASSERT_EQ(server->call("POST", UPLOADS + "/" + id + "/finish", token).status, 200);
    EXPECT_EQ(server->call("GET", UPLOADS + "/" + id, token).value()["state"], "complete");
    EXPECT_EQ(read_file(library() / "downloads/cut.bin"), bytes);
}

TEST_F(Uploads, DiscardAndDayOldUploadsGo) {
    std::string a = create("downloads/a.bin", pattern(100));
    std::string b = create("downloads/b.bin", pattern(100));
    // These 50 bytes are the true beginning of the declared 100, so the discarded upload holds
    // partial but correct content.
    ASSERT_EQ(chunk(a, 0, pattern(50)).status, 200);
    EXPECT_EQ(server->call("DELETE", UPLOADS + "/" + a, token).status / 100, 2);
    EXPECT_FALSE(std::filesystem::exists(data() / "uploads" / (a + ".part")));
    EXPECT_EQ(server->call("DELETE", UPLOADS + "/" + a, token).status, 404);
    // A member's attempt must fail and leave this upload in place, since the expiry check below
    // relies on it.
    EXPECT_EQ(server->call("DELETE", UPLOADS + "/" + b, member_token).status, 403);

    // Make the other one a day and a minute old: the next listing discards it.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() / "library.sqlite3").c_str(), &db), SQLITE_OK);
    // The running server uses the same database, so a lock may be held; this waits up to five
    // seconds instead of failing at once.
    sqlite3_busy_timeout(db, 5000);
    // 86460 seconds are 86400 for the day plus 60. Moving the creation time back avoids waiting or
    // changing the clock.
    std::string sql = "UPDATE uploads SET created = created - 86460 WHERE id = " + b;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // The listing is what triggers the clean-up, so it has to come before the check for the staged
    // file.
    EXPECT_TRUE(server->call("GET", UPLOADS, token).value().empty());
    EXPECT_FALSE(std::filesystem::exists(data() / "uploads" / (b + ".part")));
    // Its target is free again.
    create("downloads/b.bin", pattern(100));
}

TEST_F(Uploads, CreateBeyondFreeSpaceIsRefused) {
    // Must come before the assignment: the new process is constructed before the old one is
    // destroyed, and two servers would otherwise share one data folder.
    server->stop(SIGTERM);
    server = std::make_unique<ServerProcess>(
        data(), std::vector<std::string>{"--listen", "127.0.0.1:0", "--max-upload-bytes", "1125899906842624"},
        FAST_HASHING);
    // Sessions outlive a restart, so the administrator's token still holds.
    Reply r =
        server->call("POST", UPLOADS, token,
                     json{{"path", "downloads/huge.bin"}, {"size", 1ULL << 49}, {"sha256", sha256_hex("")}});
    EXPECT_EQ(r.status, 507);
    EXPECT_NE(r.detail().find("free space"), std::string::npos);
}

TEST_F(Uploads, FilesListing) {
    std::filesystem::create_directories(library() / "downloads" / "listing" / "deeper");
    // The temporary stream closes at the end of the statement, so all five bytes are on disk
    // before the server is asked.
    std::ofstream(library() / "downloads" / "listing" / "game.zip") << "12345";
    const std::string files = "/api/v2/admin/files?prefix=";
    Reply r = server->call("GET", files + "downloads%2Flisting", token);
    ASSERT_EQ(r.status, 200);
    json list = r.value()["files"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["path"], "downloads/listing/deeper");
    EXPECT_EQ(list[0]["directory"], true);
    EXPECT_EQ(list[1]["path"], "downloads/listing/game.zip");
    EXPECT_EQ(list[1]["directory"], false);
    EXPECT_EQ(list[1]["bytes"], 5);
    // A folder that does not exist gives an empty list, whereas a path that climbs upwards is
    // refused with 400, even with its slashes encoded.
    EXPECT_TRUE(server->call("GET", files + "downloads%2Fnowhere", token).value()["files"].empty());
    EXPECT_EQ(server->call("GET", files + "downloads%2F..%2F..", token).status, 400);
    EXPECT_EQ(server->call("GET", files + "downloads", member_token).status, 403);
    // A link that leads out of the library is not listed.
    std::filesystem::create_directory_symlink(data(), library() / "downloads" / "listing" / "escape");
    // The link points to the data folder, which lies above the library. The count stays at two,
    // and asking for the link by name must reveal nothing either.
    EXPECT_EQ(server->call("GET", files + "downloads%2Flisting", token).value()["files"].size(), 2u);
    EXPECT_TRUE(server->call("GET", files + "downloads%2Flisting%2Fescape", token).value()["files"].empty());
}

}  // namespace
}  // namespace oxle::test
