// Running the server: signals, the access log, file answers, start-up checks
// and the database schema.
#include "raw_client.hpp"
#include "support/demo_server.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

namespace oxle::test {
namespace {

using namespace std::chrono_literals;

// Takes several statements in one string, since sqlite3_exec runs them in order and stops at the
// first that fails. The default open mode would create a missing file as an empty database, so
// callers pass the path of one a server has already made. A failed ASSERT leaves this helper but
// not the calling test.
void exec_sql(const std::filesystem::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // The message has to be streamed before sqlite3_free releases it. It stays null on success,
    // and freeing null does nothing.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

// Gives the first column of the first row, or -1 when there is no row. A failed prepare leaves
// `stmt` null, and stepping that is an error too, so it also ends in -1. The values tests expect
// here are zero or more, so -1 can't pass for a real result.
long long query_int(const std::filesystem::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    long long n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

// Waits until `file` holds `text`, within `wait`.
bool log_shows(const std::filesystem::path& file, const std::string& text,
               std::chrono::milliseconds wait = 20s) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole file is read again on each round, so text logged before the call counts as
        // well.
        if (read_file(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Runs the server program to its end; returns the exit status and standard output.
std::pair<int, std::string> run_program(const std::string& args) {
    // The shell splits this string, so paths inside `args` must hold no spaces or shell
    // characters. Standard error is dropped, so `out` proves what went to standard output.
    std::string command = server_program() + " " + args + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // Reading to the end of the pipe comes first: a child with much to print would otherwise block
    // on a full pipe while pclose waits for it.
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// `extra` lands inside the header block, so a header passed there needs its own line ending; the
// last one here makes the blank line that ends the request.
std::string get_request(const std::string& target, const std::string& token, const std::string& extra = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nAuthorization: Bearer " + token +
           "\r\n" + extra + "\r\n";
}

using Operations = DemoServer;

// Reads the start of a 64 MiB reply, has the server stopped from a second thread, then reads the
// rest. The byte count, the exit status and the log line must all show a complete download.
TEST_F(Operations, SigtermLetsADownloadInFlightFinish) {
    const std::size_t size = 64u << 20;
    std::filesystem::create_directories(data() / "library" / "downloads");
    {
        std::ofstream out(data() / "library" / "downloads" / "big.bin", std::ios::binary);
        std::string block(1 << 20, 'b');
        for (std::size_t i = 0; i < size / block.size(); ++i) out << block;
    }
    std::string token = server->login(member.first, member.second);
    RawClient client(server->port());
    ASSERT_TRUE(client.send(get_request("/api/v2/files?path=downloads%2Fbig.bin", token)));
    std::string start = client.read(1 << 20, 30s);
    auto split = start.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    // The first read may already hold body bytes behind the four-byte header end. With 1,048,576
    // bytes read and `split` at 196, 1,048,376 of them are body.
    std::size_t body = start.size() - split - 4;
    // The server is asked to stop while most of the file is still to come.
    auto stopped = std::async(std::launch::async, [&] { return server->stop(SIGTERM); });
    body += client.read(size - body, 60s).size();
    EXPECT_EQ(body, size);
    EXPECT_EQ(stopped.get(), 0);
    server.reset();
    std::string log = read_file(data().string() + ".log");
    // The request wrote the slash as %2F; the log shows the path decoded, followed by the status
    // and the bytes sent.
    EXPECT_NE(log.find("GET /api/v2/files?path=downloads/big.bin 200 " + std::to_string(size)),
              std::string::npos)
        << log;
}

TEST_F(Operations, AccessLogLinesNameTheClientAndRedactQueries) {
    std::string token = server->login(admin.first, admin.second);
    ASSERT_EQ(server->call("GET", "/api/v2/admin/audit?before=12345", token).status, 200);
    std::filesystem::path log = data().string() + ".log";
    EXPECT_TRUE(log_shows(log, "127.0.0.1 user="));
    EXPECT_TRUE(log_shows(log, " GET /api/v2/admin/audit?before=x 200 "));
    // These absence checks come after the request's line has been seen in the log. Made earlier,
    // they could pass because nothing was written yet.
    EXPECT_EQ(read_file(log).find("12345"), std::string::npos);
    EXPECT_EQ(read_file(log).find(token), std::string::npos);

    // A download the client walks away from is logged as cut.
    std::filesystem::create_directories(data() / "library" / "downloads");
    {
        std::ofstream out(data() / "library" / "downloads" / "cut.bin", std::ios::binary);
        out << std::string(32u << 20, 'c');
    }
    {
        // The client lives just for this block and takes at most 1 MiB of the 32 MiB. Waiting for
        // some bytes makes sure the reply has begun before the connection goes away.
        RawClient client(server->port());
        ASSERT_TRUE(client.send(get_request("/api/v2/files?path=downloads%2Fcut.bin", token)));
        EXPECT_GT(client.read(1 << 20, 30s).size(), 0u);
    }
    EXPECT_TRUE(log_shows(log, "GET /api/v2/files?path=downloads/cut.bin 200 cut "));
}

TEST_F(Operations, RangeRequestsGetOneRange) {
    std::filesystem::create_directories(data() / "library" / "docs");
    // The temporary stream closes at the end of the statement, so the ten bytes are on file before
    // any request.
    std::ofstream(data() / "library" / "docs" / "digits.txt") << "0123456789";
    std::string token = server->login(member.first, member.second);
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* content_range;
    };
    // Positions run from 0 to 9. "-2" means the last two bytes, 8-9, and 5-100 is clipped to 5-9.
    // Several ranges, a backwards range or an unknown unit get the whole file with 200, while a
    // start of 10 lies past the end and gets 416.
    const Case cases[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"}, {"bytes=7-", 206, "789", "bytes 7-9/10"},
        {"bytes=-2", 206, "89", "bytes 8-9/10"},    {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
        {"bytes=0-1,4-5", 200, "0123456789", ""},   {"bytes=6-2", 200, "0123456789", ""},
        {"lines=1-2", 200, "0123456789", ""},       {"bytes=10-", 416, nullptr, "bytes */10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range);
        RawReply r = raw_request(server->port(), get_request("/api/v2/files?path=docs%2Fdigits.txt", token,
                                                             std::string("Range: ") + c.range + "\r\n"));
        ASSERT_EQ(r.status, c.status) << r.head;
        if (c.body) {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(r.header("Content-Range"), c.content_range);
    }
}

TEST_F(Operations, OnlyRegularFilesAreServed) {
    std::filesystem::create_directories(data() / "library" / "downloads");
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here. The
    // repeated requests and the sign-in check after them show that no request is left hanging on
    // it.
    ASSERT_EQ(::mkfifo((data() / "library" / "downloads" / "pipe").c_str(), 0600), 0);
    std::string token = server->login(member.first, member.second);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(server->call("GET", "/api/v2/files?path=downloads%2Fpipe", token).status, 404);
    EXPECT_EQ(server->call("GET", "/api/v2/me", token).status, 200);
}

TEST_F(Operations, HealthNeedsNoSignIn) {
    Reply r = server->call("GET", "/healthz");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "ok\n");
}

TEST(ServerOperations, SighupReopensTheLogFile) {
    TempFolder dir;
    auto log = dir.path() / "access.log";
    ServerProcess server(dir.path() / "data", {"--listen", "127.0.0.1:0", "--log", log.string()},
                         FAST_HASHING);
    EXPECT_EQ(server.call("GET", "/healthz").status, 200);
    EXPECT_TRUE(log_shows(log, "GET /healthz 200"));
    // An open file follows its rename, so the server would go on writing to access.log.1 until it
    // opens the old name again.
    std::filesystem::rename(log, dir.path() / "access.log.1");
    ::kill(server.pid(), SIGHUP);
    EXPECT_TRUE(log_shows(log, "log reopened"));
    EXPECT_EQ(server.call("GET", "/healthz").status, 200);
    // The first request's line left with the renamed file, so a match here comes from the second
    // request.
    EXPECT_TRUE(log_shows(log, "GET /healthz 200"));
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ServerOperations, HelpAndVersionGoToStandardOutput) {
    auto [help_status, help] = run_program("--help");
    EXPECT_EQ(help_status, 0);
    EXPECT_NE(help.find("usage: oxle-library-server --data DIR"), std::string::npos) << help;
    EXPECT_NE(help.find("--retention-days"), std::string::npos);
    auto [version_status, version] = run_program("--version");
    EXPECT_EQ(version_status, 0);
    EXPECT_EQ(version, "oxle-library-server 2.0.0-preview.6\n");
    // A usage error exits with 2, unlike a refused start, which the tests below expect to exit
    // with 1.
    EXPECT_EQ(run_program("--no-such-option").first, 2);
}

TEST(ServerOperations, ALibraryHoldingTheDataFolderIsRefused) {
    TempFolder dir;
    auto data = dir.path() / "club" / "data";
    std::filesystem::create_directories(data);
    // Covers the library being the data folder itself and being its parent. The start with a
    // separate folder at the end shows that the overlap is what gets refused.
    for (const auto& library : {data, dir.path() / "club"}) {
        SCOPED_TRACE(library.string());
        auto [status, out] = run_program("--data " + data.string() + " --library " + library.string() +
                                         " --listen 127.0.0.1:0");
        EXPECT_EQ(status, 1);
        EXPECT_EQ(out.find("listening on"), std::string::npos);
    }
    ServerProcess fine(data, {"--listen", "127.0.0.1:0", "--library", (dir.path() / "files").string()});
    EXPECT_EQ(fine.stop(SIGTERM), 0);
}

TEST(ServerOperations, AnUnversionedDatabaseIsMigratedAndOldRecordsPruned) {
    TempFolder dir;
    auto data = dir.path() / "data";
    auto db = data / "library.sqlite3";
    {
        // This start builds a real database with an account in it, which the later steps turn back
        // into an old one. It must have stopped before the file is edited.
        ServerProcess first(data, {"--listen", "127.0.0.1:0", "--admin", "keeper"},
                            {{"OXLE_ADMIN_PASSWORD", "keeper password"}, {"OXLE_PBKDF2_ITERATIONS", "2000"}});
        EXPECT_EQ(first.stop(SIGTERM), 0);
    }
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 3);
    // Back to the schema as it was before versions were kept, with records old and new.
    long long now = static_cast<long long>(std::time(nullptr)), old = now - 40 * 86400;
    // The old record is 40 days (3,456,000 seconds) back, ten days past the 30 that the next start
    // keeps; the recent one is well inside.
    exec_sql(db,
             "DROP INDEX audit_created; DROP INDEX sessions_expires; DROP INDEX collections_user; "
             "PRAGMA user_version = 0; "
             "INSERT INTO audit (user_id, action, detail, created) VALUES (NULL, 'old', 'x', " +
                 std::to_string(old) + "), (NULL, 'recent', 'x', " + std::to_string(now) + ");");
    ServerProcess second(data, {"--listen", "127.0.0.1:0", "--retention-days", "30"}, FAST_HASHING);
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 3);
    EXPECT_EQ(
        query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'audit_created'"),
        1);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM audit WHERE action = 'old'"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM audit WHERE action = 'recent'"), 1);
    // The second start names no admin, so this sign-in works only if the account came through the
    // migration.
    EXPECT_FALSE(second.login("keeper", "keeper password").empty());
    EXPECT_EQ(second.stop(SIGTERM), 0);

    // A database from a newer server is left alone.
    exec_sql(db, "PRAGMA user_version = 99;");
    auto [status, out] = run_program("--data " + data.string() + " --listen 127.0.0.1:0");
    EXPECT_EQ(status, 1);
    // Besides refusing to start, the server must not have written its own version number over the
    // newer one.
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 99);
}

}  // namespace
}  // namespace oxle::test
