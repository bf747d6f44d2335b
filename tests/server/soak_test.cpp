// The real server killed at random points while members and administrators
// use it: after every kill the database is intact, everything the server
// acknowledged is there, nothing half-written is served and no upload is
// stuck. The kill points are counted operations, never timings.
#include "storage_fixture.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "support/waiting.hpp"

namespace oxle::test {
namespace {

namespace fs = std::filesystem;

using Soak = StorageServer;

// What the server acknowledged, across all rounds.
struct Acknowledged {
    // The workers hold this for each write. The test body reads the fields without it, which works
    // only because it joins the workers first.
    std::mutex mutex;
    std::map<int, std::string> tickets;              // id: subject
    std::vector<std::string> tokens;                 // sessions handed out
    std::int64_t revision = 0;                       // newest runtimes revision answered
    std::string note;                                // its note
    std::map<std::string, std::uint64_t> offsets;    // upload id: bytes acknowledged
    std::map<std::string, std::string> published;    // library path: bytes
    std::map<std::string, std::string> upload_path;  // upload id: path
};

// Stops a round's workers: the server was killed (no answer) or the round is over.
struct Round {
    // Counts answered requests, refused ones included, and the kill comes once it reaches the
    // round's chosen number. The GET requests of the workers are not counted.
    std::atomic<int> operations{0};
    std::atomic<bool> over{false};
    // An answer that arrives after `over` is set also ends the worker and goes unrecorded. That
    // can only leave a check out, never demand something the server did not acknowledge.
    bool going(int status) { return status != 0 && !over.load(); }
};

void tickets_worker(ServerProcess& server, const std::string& token, Round& round, Acknowledged& ack,
                    const std::string& worker) {
    // The limit of 400 ends the worker even if no kill comes. Subjects stay distinct because the
    // tag holds round and worker: "soak 3a-0" and "soak 3b-0" in round 3.
    for (int i = 0; i < 400 && !round.over; ++i) {
        std::string subject = "soak " + worker + "-" + std::to_string(i);
        Reply r = server.call("POST", "/api/v2/tickets", token,
                              json{{"kind", "bug"}, {"subject", subject}, {"body", "written under kills"}});
        if (!round.going(r.status)) return;
        ++round.operations;
        if (r.status == 201) {
            std::lock_guard lock(ack.mutex);
            ack.tickets[r.value()["id"].get<int>()] = subject;
        }
    }
}

void sign_in_worker(ServerProcess& server, Round& round, Acknowledged& ack) {
    for (int i = 0; i < 400 && !round.over; ++i) {
        Reply r =
            server.call("POST", "/api/v2/login", "",
                        json{{"username", "keeper"}, {"password", "keeper-password-1"}, {"device", "soak"}});
        if (!round.going(r.status)) return;
        ++round.operations;
        if (r.status == 200) {
            std::lock_guard lock(ack.mutex);
            ack.tokens.push_back(r.value()["access_token"]);
        }
    }
}

// Reads the current revision and publishes on top of it, as an editor would. The note names the
// revision it replaced, such as "revision after 4 in round 2", so the test can tell which publish
// it finds after the restart.
void publish_worker(ServerProcess& server, const std::string& token, Round& round, Acknowledged& ack,
                    int tag) {
    for (int i = 0; i < 400 && !round.over; ++i) {
        Reply current = server.call("GET", DOCUMENT_PATH + "runtimes", token);
        if (!round.going(current.status)) return;
        std::int64_t revision = current.value()["revision"];
        std::string note = "revision after " + std::to_string(revision) + " in round " + std::to_string(tag);
        Reply r = server.call(
            "PUT", DOCUMENT_PATH + "runtimes", token,
            json{{"revision", revision},
                 {"document",
                  json{{"runtimes", json::array()}, {"note", note}, {"padding", std::string(30000, 'p')}}}});
        if (!round.going(r.status)) return;
        ++round.operations;
        if (r.status == 200) {
            std::lock_guard lock(ack.mutex);
            if (r.value()["revision"].get<std::int64_t>() > ack.revision) {
                ack.revision = r.value()["revision"];
                ack.note = note;
            }
        }
    }
}

// Takes each file through create, chunks, finish and a status query. The size depends on the
// round: seed 9 gives 12000 + 2 * 1000 = 14000 bytes, sent as three chunks of 4096 and one of
// 1712. The path holds seed and n, so no round reuses a target.
void upload_worker(ServerProcess& server, const std::string& token, Round& round, Acknowledged& ack,
                   int seed) {
    for (int n = 0; n < 50 && !round.over; ++n) {
        std::string bytes =
            bytes_of(12000 + static_cast<std::size_t>(seed % 7) * 1000, static_cast<char>('a' + n % 26));
        std::string path = "downloads/soak/" + std::to_string(seed) + "-" + std::to_string(n) + ".zip";
        Reply created =
            server.call("POST", UPLOAD_PATH, token,
                        json{{"path", path}, {"size", bytes.size()}, {"sha256", sha256_hex(bytes)}});
        if (!round.going(created.status) || created.status != 201) return;
        ++round.operations;
        std::string id = created.value()["id"];
        {
            // Recorded before the first chunk, and so before the finish: an upload the server
            // later reports as complete has its path here.
            std::lock_guard lock(ack.mutex);
            ack.upload_path[id] = path;
        }
        std::uint64_t offset = 0;
        // The next chunk starts where the server says it stands. The limit of 100 ends the loop if
        // the offset stops moving.
        for (int c = 0; offset < bytes.size() && c < 100; ++c) {
            Reply r = server.call("PUT", UPLOAD_PATH + "/" + id + "/chunk?offset=" + std::to_string(offset),
                                  token, bytes.substr(offset, 4096));
            if (!round.going(r.status)) return;
            ++round.operations;
            if (r.status != 200) break;
            offset = r.value()["offset"];
            std::lock_guard lock(ack.mutex);
            ack.offsets[id] = offset;
        }
        // The answer to the finish does not tell the outcome; only a state read back as complete
        // counts as published.
        Reply finish = server.call("POST", UPLOAD_PATH + "/" + id + "/finish", token);
        if (!round.going(finish.status)) return;
        ++round.operations;
        Reply status = server.call("GET", UPLOAD_PATH + "/" + id, token);
        if (!round.going(status.status)) return;
        if (status.status == 200 && status.value()["state"] == "complete") {
            std::lock_guard lock(ack.mutex);
            ack.published[path] = bytes;
        }
    }
}

// Returns "ok" for an intact database. Otherwise SQLite reports its findings as rows, which the
// callback joins into one string. If the check cannot run, the string stays empty, which also
// differs from "ok".
std::string integrity(const fs::path& database) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) return "cannot open";
    std::string result;
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "";
            return 0;
        },
        &result, nullptr);
    sqlite3_close(db);
    return result;
}

TEST_F(Soak, TwentyKillsLoseNothingAcknowledged) {
    start();
    Acknowledged ack;
    // The fixed seed repeats the same kill points in each run; how the workers' requests
    // interleave before them still varies.
    std::mt19937 random(20270101);
    for (int kill = 0; kill < 20; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill + 1));
        Round round;
        int at = std::uniform_int_distribution<int>(3, 60)(random);
        std::vector<std::thread> workers;
        // The workers use this reference for the whole round, so they must be joined before
        // start() puts a new process in `server`.
        ServerProcess& running = *server;
        std::string tag = std::to_string(kill);
        workers.emplace_back([&] { tickets_worker(running, token, round, ack, tag + "a"); });
        workers.emplace_back([&] { tickets_worker(running, token, round, ack, tag + "b"); });
        workers.emplace_back([&] { sign_in_worker(running, round, ack); });
        workers.emplace_back([&, kill] { publish_worker(running, token, round, ack, kill); });
        workers.emplace_back([&, kill] { upload_worker(running, token, round, ack, kill); });
        // Only kept here and asserted after the joins: leaving the test with threads still
        // joinable would end the program through std::terminate.
        bool reached = eventually([&] { return round.operations.load() >= at; });
        server->stop(SIGKILL);  // the workers' requests in flight get no answer
        // Set after the kill, so the workers are still sending when it strikes.
        round.over = true;
        for (auto& w : workers) w.join();
        ASSERT_TRUE(reached);

        // Checked before the restart, so this is the database as the kill left it.
        EXPECT_EQ(integrity(data() / "library.sqlite3"), "ok");
        // start() signs in only when the token is empty, so the administrator's session from the
        // first start has to survive each kill too.
        start();

        // Every acknowledged ticket and session is there.
        for (const auto& [id, subject] : ack.tickets) {
            Reply r = server->call("GET", "/api/v2/tickets/" + std::to_string(id), token);
            ASSERT_EQ(r.status, 200) << id;
            EXPECT_EQ(r.value()["subject"], subject);
        }
        for (const auto& session : ack.tokens)
            EXPECT_EQ(server->call("GET", "/api/v2/me", session).status, 200);

        // Members get the committed manifest, at least as new as any acknowledged.
        json record = server->call("GET", DOCUMENT_PATH + "runtimes", token).value();
        // Newer is allowed, as a publish can be committed while its answer is lost. With revision
        // 7 acknowledged, 8 passes and 6 fails.
        EXPECT_GE(record["revision"].get<std::int64_t>(), ack.revision);
        if (record["revision"] == ack.revision && ack.revision > 0) {
            EXPECT_EQ(record["document"]["note"], ack.note);
        }
        if (ack.revision > 0) {
            Reply file = server->call("GET", "/api/v2/files?path=api%2Fruntimes.json", token);
            ASSERT_EQ(file.status, 200);
            json served = json::parse(file.body);
            EXPECT_TRUE(served == record["document"])
                << "members are served \"" << served.value("note", "") << "\", the committed revision "
                << record["revision"] << " is \"" << record["document"].value("note", "") << "\"";
        }
        // Nothing half-written is left where members could fetch it.
        for (const auto& folder : {library() / "api", library() / "downloads" / "soak"}) {
            // With an error code a missing folder gives an empty loop instead of an exception;
            // downloads/soak need not exist yet.
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(folder, ec))
                EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        }
        // No upload is stuck, none lost bytes it acknowledged, every published file is whole.
        json uploads = server->call("GET", UPLOAD_PATH, token).value();
        for (const auto& u : uploads) {
            EXPECT_NE(u["state"], "verifying") << u.dump();
            std::string id = u["id"];
            // An upload without an acknowledged chunk has no entry to compare. The server may hold
            // more than was acknowledged, as a stored chunk can lose its answer, but not less.
            if (u["state"] == "receiving" && ack.offsets.count(id)) {
                EXPECT_GE(u["offset"].get<std::uint64_t>(), ack.offsets[id]);
            }
            if (u["state"] == "complete") {
                Reply file = server->call("GET", "/api/v2/files?path=" + ack.upload_path[id], token);
                EXPECT_EQ(file.status, 200) << u.dump();
                EXPECT_EQ(sha256_hex(file.body), u["sha256"]);
            }
        }
        for (const auto& [path, bytes] : ack.published) EXPECT_EQ(read_file(library() / path), bytes) << path;
    }
    RecordProperty("tickets", static_cast<int>(ack.tickets.size()));
    RecordProperty("sessions", static_cast<int>(ack.tokens.size()));
    RecordProperty("revision", static_cast<int>(ack.revision));
    RecordProperty("published", static_cast<int>(ack.published.size()));
    // Without these two checks a run in which nothing was acknowledged would pass, as the loops
    // above would have nothing to compare.
    EXPECT_GT(ack.tickets.size(), 0u);
    EXPECT_GT(ack.revision, 0);
}

}  // namespace
}  // namespace oxle::test
