// The server against members and strangers who try to make it hold more than
// it should: bodies without a token, bodies beyond the memory set aside for
// them, and lists a member can grow past what the client reads.
#include "raw_client.hpp"
#include "support/demo_server.hpp"
#include "support/waiting.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include <fstream>

namespace oxle::test {
namespace {

using namespace std::chrono_literals;

// The peak resident memory of a process in KiB, from the kernel's own count.
long peak_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string body_head(const std::string& method, const std::string& path, std::size_t length,
                      const std::string& token) {
    std::string head = method + " " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    if (!token.empty()) head += "Authorization: Bearer " + token + "\r\n";
    return head + "Content-Length: " + std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n";
}

// Runs SQL on the server's database beside the running server, as records
// written before the limits existed would be there.
void run_sql(const std::filesystem::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

// "n" counts from 1 to `count` in the SELECT that follows.
std::string numbers(int count) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(count) + ") ";
}

// `count` copies of a four-byte character, as SQL.
std::string wide_text(int count) {
    return "replace(hex(zeroblob(" + std::to_string(count) + ")), '00', '\xf0\x9d\x84\x9e')";
}

std::int64_t user_id(ServerProcess& server, const std::string& token) {
    return server.call("GET", "/api/v2/me", token).value()["id"].get<std::int64_t>();
}

json ticket(const std::string& subject, const std::string& body) {
    return json{{"kind", "bug"}, {"subject", subject}, {"body", body}, {"game_id", ""}};
}

constexpr std::size_t CLIENT_CAP = 8u << 20;

using Limits = DemoServer;

TEST_F(Limits, BodiesWithoutAValidTokenAreRefusedBeforeAByteIsRead) {
    struct Case {
        const char* method;
        const char* path;
        const char* token;
        std::size_t length;
    };
    const Case cases[] = {
        {"POST", "/api/v2/tickets", "", 8u << 20},
        {"POST", "/api/v2/tickets", "not-a-token", 8u << 20},
        {"PUT", "/api/v2/admin/documents/prerequisites", "", 24u << 20},
        {"PUT", "/api/v2/collections/0", "forged", 1000},
        {"POST", "/api/v2/admin/uploads", "", 4000},
        {"PUT", "/api/v2/admin/uploads/1/chunk?offset=0", "", 1u << 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " token '" + c.token + "'");
        RawClient client(server->port());
        ASSERT_TRUE(client.send(body_head(c.method, c.path, c.length, c.token)));
        // Answered on the headers: no "100 Continue" asks for the body first.
        EXPECT_EQ(client.read(12, 20s), "HTTP/1.1 401");
    }
    // Sign-in takes its small body without a token, as before.
    RawClient signing_in(server->port());
    ASSERT_TRUE(signing_in.send(body_head("POST", "/api/v2/login", 50, "")));
    EXPECT_EQ(signing_in.read(12, 20s), "HTTP/1.1 100");
}

TEST_F(Limits, StrangersSendingLargeBodiesLeaveMemoryBounded) {
    long before = peak_kib(server->pid());
    ASSERT_GT(before, 0);
    // 100 strangers from 10 addresses each try to send a 8 MiB ticket body.
    const std::string body(8u << 20, 'x');
    std::vector<std::unique_ptr<RawClient>> strangers;
    for (int i = 0; i < 100; ++i) {
        strangers.push_back(
            std::make_unique<RawClient>(server->port(), "127.0.1." + std::to_string(1 + i % 10)));
        std::string head = body_head("POST", "/api/v2/tickets", body.size(), "");
        head.erase(head.find("Expect:"), std::string("Expect: 100-continue\r\n").size());
        ASSERT_TRUE(strangers.back()->send(head));
    }
    int refused = 0;
    for (auto& client : strangers) {
        client->send(body.substr(0, 256 * 1024));  // what fits before the server closes
        if (client->read(12, 20s) == "HTTP/1.1 401") ++refused;
    }
    EXPECT_EQ(refused, 100);
    // Under 100 of the 800 MiB the strangers offered.
    EXPECT_LT(peak_kib(server->pid()) - before, 100 * 1024);
}

TEST_F(Limits, OneMemberCannotHoldMoreThanItsShareOfBodyMemory) {
    std::string token = server->login(member.first, member.second);
    // Each ticket body may be up to 8 MiB; a member holds at most 32 MiB of bodies at once.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<RawClient>(server->port()));
        ASSERT_TRUE(held.back()->send(body_head("POST", "/api/v2/tickets", 8u << 20, token)));
        ASSERT_EQ(held.back()->read(12, 20s), "HTTP/1.1 100") << i;
    }
    RawClient over(server->port());
    ASSERT_TRUE(over.send(body_head("POST", "/api/v2/tickets", 8u << 20, token)));
    std::string reply = over.read(4096, 20s);
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 503") << reply;
    EXPECT_NE(reply.find("Retry-After: 2"), std::string::npos) << reply;
    // Another member is not held back by it.
    std::string admin_token = server->login(admin.first, admin.second);
    RawClient other(server->port());
    ASSERT_TRUE(other.send(body_head("POST", "/api/v2/tickets", 8u << 20, admin_token)));
    EXPECT_EQ(other.read(12, 20s), "HTTP/1.1 100");
    // Once a held body is gone, its share is free again.
    held.pop_back();
    EXPECT_TRUE(eventually([&] {
        RawClient again(server->port());
        return again.send(body_head("POST", "/api/v2/tickets", 8u << 20, token)) &&
               again.read(12, 20s) == "HTTP/1.1 100";
    }));
}

TEST_F(Limits, AMembersWritingIsLimitedWithAClearAnswer) {
    std::string token = server->login(member.first, member.second);
    std::string admin_token = server->login(admin.first, admin.second);
    // The demo's own tickets were written long ago.
    run_sql(data() / "library.sqlite3",
            "UPDATE tickets SET created = 0; UPDATE ticket_messages SET created = 0");
    int created = 0;
    Reply refused;
    for (int i = 0; i < 30 && refused.status == 0; ++i) {
        Reply r =
            server->call("POST", "/api/v2/tickets", token, ticket("Report " + std::to_string(i), "Text"));
        if (r.status == 201)
            ++created;
        else
            refused = r;
    }
    EXPECT_EQ(created, 10);
    EXPECT_EQ(refused.status, 429) << refused.body;
    EXPECT_NE(refused.detail().find("Wait"), std::string::npos) << refused.detail();
    int retry =
        std::stoi(refused.headers.count("Retry-After") ? refused.headers.find("Retry-After")->second : "0");
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 600);
    // Replies count too: 60 messages in ten minutes, the tickets' first ones included.
    std::string first = server->call("GET", "/api/v2/tickets", token).value()[0]["id"].dump();
    int replies = 0, status = 201;
    for (int i = 0; i < 100 && status == 201; ++i) {
        status = server->call("POST", "/api/v2/tickets/" + first + "/replies", token, json{{"body", "More"}})
                     .status;
        replies += status == 201;
    }
    EXPECT_EQ(replies, 50);
    EXPECT_EQ(status, 429);
    // Administrators answering are not held back by it.
    EXPECT_EQ(
        server->call("POST", "/api/v2/tickets/" + first + "/replies", admin_token, json{{"body", "Noted"}})
            .status,
        201);
}

TEST_F(Limits, TextLimitsCountBytesAndRefuseControlCharacters) {
    std::string token = server->login(member.first, member.second);
    std::string wide;  // 10,001 four-byte characters: within 20,000 characters, over 40,000 bytes
    for (int i = 0; i < 10001; ++i) wide += "\xf0\x9d\x84\x9e";
    struct Case {
        const char* what;
        json body;
        const char* detail_part;
    };
    const Case cases[] = {
        {"body over 40000 bytes", ticket("S", wide), "40000 bytes"},
        {"subject over 400 bytes", ticket(wide.substr(0, 404), "B"), "400 bytes"},
        {"line break in the subject", ticket("Fine\n#12  User 1  login", "B"), "control"},
        {"escape in the body", ticket("S", "text\x1b[2J"), "control"},
    };
    for (const Case& c : cases) {
        Reply r = server->call("POST", "/api/v2/tickets", token, c.body);
        EXPECT_EQ(r.status, 400) << c.what;
        EXPECT_NE(r.detail().find(c.detail_part), std::string::npos) << c.what << ": " << r.detail();
    }
    EXPECT_EQ(server->call("POST", "/api/v2/tickets", token, ticket("S", "Line one\r\n\tline two")).status,
              201);
}

TEST_F(Limits, ConversationsStayWithinWhatTheClientReads) {
    std::string token = server->login(member.first, member.second);
    std::string admin_token = server->login(admin.first, admin.second);
    Reply created = server->call("POST", "/api/v2/tickets", token, ticket("Long one", "First"));
    ASSERT_EQ(created.status, 201);
    std::string id = created.value()["id"].dump();
    // Replies are refused once the conversation's bodies reach their bound...
    std::string reply(20000, 'r');
    int accepted = 0, status = 201;
    for (int i = 0; i < 300 && status == 201; ++i) {
        status =
            server->call("POST", "/api/v2/tickets/" + id + "/replies", admin_token, json{{"body", reply}})
                .status;
        accepted += status == 201;
    }
    EXPECT_EQ(status, 409);
    EXPECT_LT(accepted, 160);
    Reply whole = server->call("GET", "/api/v2/tickets/" + id, token);
    ASSERT_EQ(whole.status, 200);
    EXPECT_LT(whole.body.size(), CLIENT_CAP);
    EXPECT_EQ(whole.value()["messages"].size(), static_cast<std::size_t>(accepted + 1));
    // ...and one written before that bound (120 messages of 20,000 four-byte
    // characters) is served as its newest messages that fit, with the count of all.
    run_sql(data() / "library.sqlite3",
            numbers(120) +
                "INSERT INTO ticket_messages (ticket_id, user_id, username, role, body, created) SELECT " +
                id + ", NULL, 'someone', 'member', " + wide_text(20000) + " || ' #' || i, 0 FROM n");
    Reply capped = server->call("GET", "/api/v2/tickets/" + id, token);
    ASSERT_EQ(capped.status, 200);
    EXPECT_LT(capped.body.size(), CLIENT_CAP);
    json c = capped.value();
    EXPECT_EQ(c["messages_total"], accepted + 121);
    ASSERT_FALSE(c["messages"].empty());
    EXPECT_LT(c["messages"].size(), static_cast<std::size_t>(accepted + 121));
    std::string last = c["messages"].back()["body"];
    EXPECT_EQ(last.substr(last.size() - 5), " #120");
}

TEST_F(Limits, ListsTheClientReadsWholeHoldTheNewestAndTellTheTotal) {
    std::string token = server->login(member.first, member.second);
    std::string admin_token = server->login(admin.first, admin.second);
    std::int64_t member_id = user_id(*server, token), admin_id = user_id(*server, admin_token);
    int before = static_cast<int>(server->call("GET", "/api/v2/admin/tickets", admin_token).value().size());
    // 4,800 tickets with the longest subjects, and 2,200 pending uploads with long paths.
    run_sql(data() / "library.sqlite3",
            numbers(4800) +
                "INSERT INTO tickets (user_id, kind, subject, game_id, status, created, updated) SELECT " +
                std::to_string(member_id) + ", 'bug', " + wide_text(200) + ", " + wide_text(50) +
                ", 'new', 0, 0 FROM n");
    run_sql(data() / "library.sqlite3",
            numbers(2200) +
                "INSERT INTO uploads (user_id, path, size, sha256, received, state, created) SELECT " +
                std::to_string(admin_id) +
                ", 'downloads/' || i || '/' || replace(hex(zeroblob(2000)), '00', 'p'), 1, " + "'" +
                std::string(64, 'a') + "', 0, 'receiving', strftime('%s', 'now') FROM n");
    struct Case {
        const char* path;
        const std::string& token;
        std::size_t shown;
        int total;
    };
    const Case cases[] = {
        {"/api/v2/admin/tickets", admin_token, 1000, 4800 + before},
        {"/api/v2/tickets", token, 1000, 4800 + static_cast<int>(0)},
        {"/api/v2/admin/uploads", admin_token, 500, 2200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = server->call("GET", c.path, c.token);
        ASSERT_EQ(r.status, 200);
        EXPECT_LT(r.body.size(), CLIENT_CAP);
        EXPECT_EQ(r.value().size(), c.shown);
        ASSERT_EQ(r.headers.count("X-Total-Count"), 1u);
        int total = std::stoi(r.headers.find("X-Total-Count")->second);
        if (std::string(c.path) == "/api/v2/tickets")
            EXPECT_GE(total, 4800);
        else
            EXPECT_EQ(total, c.total);
    }
    // Newest first for tickets; uploads in the order they were made, the newest ones.
    Reply uploads = server->call("GET", "/api/v2/admin/uploads", admin_token);
    std::string last_path = uploads.value().back()["path"];
    EXPECT_EQ(last_path.rfind("downloads/2200/", 0), 0u) << last_path.substr(0, 20);
}

TEST_F(Limits, RepeatedRangeRequestsLeaveOneAuditEvent) {
    std::string token = server->login(member.first, member.second);
    std::string admin_token = server->login(admin.first, admin.second);
    std::string path;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(data() / "library" / "downloads"))
        if (entry.is_regular_file() && path.empty())
            path = std::filesystem::relative(entry.path(), data() / "library").string();
    ASSERT_FALSE(path.empty());
    httplib::Client client(server->origin());
    for (int i = 0; i < 300; ++i) {
        auto r = client.Get("/api/v2/files?path=" + path,
                            {{"Authorization", "Bearer " + token},
                             {"Range", "bytes=" + std::to_string(i % 7) + "-" + std::to_string(i % 7)}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 206);
    }
    int events = 0;
    for (const auto& e : server->call("GET", "/api/v2/admin/audit", admin_token).value())
        events += e["action"] == "file_access" && e["detail"] == path;
    EXPECT_EQ(events, 1);
}

TEST_F(Limits, ChunksFitTheUploadersLink) {
    std::string token = server->login(admin.first, admin.second);
    auto create = [&](const std::string& path) {
        Reply r = server->call("POST", "/api/v2/admin/uploads", token,
                               json{{"path", path}, {"size", 64u << 20}, {"sha256", std::string(64, 'a')}});
        EXPECT_EQ(r.status, 201) << r.body;
        return r.value();
    };
    // Before anything is known of the link, a chunk takes well under a
    // minute at 1 Mbit/s (125,000 bytes a second).
    json first = create("downloads/pace-one.bin");
    std::uint64_t chunk = first["chunk_bytes"];
    EXPECT_LE(static_cast<double>(chunk) / 125000, 40.0) << chunk;
    // A chunk that arrived fast over loopback earns larger ones, within the server's largest.
    Reply sent =
        server->call("PUT", "/api/v2/admin/uploads/" + first["id"].get<std::string>() + "/chunk?offset=0",
                     token, std::string(chunk, 'c'));
    ASSERT_EQ(sent.status, 200) << sent.body;
    std::uint64_t next = create("downloads/pace-two.bin")["chunk_bytes"];
    EXPECT_GT(next, chunk);
    EXPECT_LE(next, 64u << 20);
}

}  // namespace
}  // namespace oxle::test
