// The server against hostile clients: slow and crowded connections, header
// floods, sign-in and join-code guessing, and members filling the database.
#include "raw_client.hpp"
#include "support/demo_server.hpp"

#include <sqlite3.h>

namespace oxle::test {
namespace {

using namespace std::chrono_literals;

int count_rows(const std::filesystem::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    int n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return n;
}

std::string login_body(const std::string& name, const std::string& password) {
    return json{{"username", name}, {"password", password}, {"device", "probe"}}.dump();
}

using Hardening = DemoServer;

TEST_F(Hardening, SlowClientsHoldNoWorkerAndAreCutAtTheHeaderDeadline) {
    // Many more slow clients than a fixed pool of workers would have.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 48; ++i) {
        slow.push_back(std::make_unique<RawClient>(server->port(), "127.0.0." + std::to_string(2 + i % 4)));
        ASSERT_TRUE(slow.back()->send("G"));
    }
    std::string token = server->login(member.first, member.second);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(server->call("GET", "/api/v2/me", token).status, 200);
        EXPECT_EQ(server->call("GET", "/api/v2/catalog", token).status, 200);
    }
    // One that keeps sending a byte every half second is cut all the same.
    RawClient dripping(server->port(), "127.0.0.7");
    const std::string request = "GET /api/v2/me HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(200, 'a');
    bool cut = false;
    for (std::size_t i = 0; i < request.size() && !cut; ++i)
        cut = !dripping.send(request.substr(i, 1)) || dripping.closed_within(500ms);
    EXPECT_TRUE(cut) << "a client dripping headers was never cut";
    for (auto& client : slow) EXPECT_TRUE(client->closed_within(20s));
}

TEST_F(Hardening, ConnectionsArePerAddressCappedWithoutStarvingOthers) {
    // One more connection than the cap of 100 from one address. The server's
    // threads take them in no fixed order, so whichever came last is the one
    // closed unanswered; every other one is served.
    std::vector<std::unique_ptr<RawClient>> crowd;
    for (int i = 0; i < 101; ++i) crowd.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.9"));
    int answered = 0, refused = 0;
    for (auto& client : crowd) {
        bool sent = client->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string reply = sent ? client->read(12, 20s) : std::string();
        if (reply == "HTTP/1.1 200")
            ++answered;
        else if (reply.empty())
            ++refused;
    }
    EXPECT_EQ(answered, 100);
    EXPECT_EQ(refused, 1);
    RawReply other = raw_request(
        server->port(), "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "127.0.0.10");
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(server->call("GET", "/healthz").status, 200);
}

TEST_F(Hardening, HeaderFloodsAreRefused) {
    struct Case {
        const char* what;
        int headers;
        int value_bytes;
    };
    for (const Case& c : {Case{"101 small headers", 101, 8}, Case{"20000 headers", 20000, 8},
                          Case{"one 64 KiB header", 1, 64 * 1024}}) {
        SCOPED_TRACE(c.what);
        std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
        for (int i = 0; i < c.headers; ++i)
            request += "X-H" + std::to_string(i) + ": " +
                       std::string(static_cast<std::size_t>(c.value_bytes), 'v') + "\r\n";
        RawReply reply = raw_request(server->port(), request + "\r\n");
        EXPECT_NE(reply.status, 200);
        if (reply.status) {
            EXPECT_EQ(reply.status / 100, 4) << reply.head;
        }
    }
    std::string fine = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; i < 50; ++i) fine += "X-H" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(raw_request(server->port(), fine + "\r\n").status, 200);
}

TEST_F(Hardening, NamesNoAccountCanHaveAreRefusedBeforeAnyBookkeeping) {
    for (int i = 0; i < 12; ++i) {
        RawReply r = raw_post(server->port(), "/api/v2/login", login_body(std::string(1000, 'a'), "password"),
                              "127.0.0.4");
        ASSERT_EQ(r.status, 401) << r.body;  // never 429: nothing was counted
    }
    EXPECT_EQ(
        count_rows(data() / "library.sqlite3", "SELECT COUNT(*) FROM audit WHERE action = 'login_failed'"),
        0);
    RawReply huge = raw_post(server->port(), "/api/v2/login",
                             login_body(std::string(1 << 20, 'a'), "password"), "127.0.0.4");
    // Refused on its headers: the answer is 413, unless the server's close
    // reset the connection while the body was still being sent.
    EXPECT_TRUE(huge.status == 413 || huge.status == 0) << huge.status;
    // A declared body over the limit is refused on the headers, before a byte of it is sent.
    RawClient client(server->port(), "127.0.0.4");
    ASSERT_TRUE(client.send("POST /api/v2/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1073741824\r\n\r\n"));
    EXPECT_EQ(client.read(12, 10s), "HTTP/1.1 413");
}

TEST_F(Hardening, GuessingSlowsTheGuessingAddressOnly) {
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(
            raw_post(server->port(), "/api/v2/login", login_body(admin.first, "wrong guess"), "127.0.0.2")
                .status,
            401);
    // Even the right password waits at the guessing address...
    RawReply slowed =
        raw_post(server->port(), "/api/v2/login", login_body(admin.first, admin.second), "127.0.0.2");
    ASSERT_EQ(slowed.status, 429);
    int retry = std::stoi(slowed.header("Retry-After"));
    EXPECT_GE(retry, 1);
    EXPECT_LE(retry, 61);
    EXPECT_NE(slowed.body.find("\"detail\""), std::string::npos) << slowed.body;
    // ...while the administrator signs in from anywhere else.
    EXPECT_EQ(
        raw_post(server->port(), "/api/v2/login", login_body(admin.first, admin.second), "127.0.0.1").status,
        200);
    EXPECT_EQ(
        raw_post(server->port(), "/api/v2/login", login_body(admin.first, admin.second), "127.0.0.3").status,
        200);
    // Many names guessed from one address slow that address for every name.
    int refused = 0;
    for (int i = 0; i < 30 && refused == 0; ++i) {
        int status = raw_post(server->port(), "/api/v2/login",
                              login_body("name" + std::to_string(i), "wrong"), "127.0.0.5")
                         .status;
        if (status == 429) refused = i;
    }
    EXPECT_EQ(refused, 20);
}

TEST_F(Hardening, JoinCodesAreCheckedFirstAndGuessesSlowed) {
    auto join = [&](const std::string& code, const std::string& name, const std::string& from) {
        json body{{"username", name}, {"password", "a good password"}, {"invitation", code}};
        return raw_post(server->port(), "/api/v2/invitations/accept", body.dump(), from);
    };
    // A wrong code is refused before the name rules are even looked at.
    EXPECT_EQ(join("WRONG-CODE", "x", "127.0.0.6").status, 403);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(join("WRONG-CODE", "newcomer", "127.0.0.6").status, 403);
    RawReply slowed = join(join_code, "newcomer", "127.0.0.6");
    EXPECT_EQ(slowed.status, 429);
    EXPECT_FALSE(slowed.header("Retry-After").empty());
    EXPECT_EQ(join(join_code, "newcomer", "127.0.0.1").status, 200);
}

TEST_F(Hardening, CollectionsAreBoundedPerMember) {
    std::string token = server->login(member.first, member.second);
    auto put = [&](const std::string& id, const json& games) {
        return server->call("PUT", "/api/v2/collections/" + id, token, json{{"name", "c"}, {"games", games}});
    };
    json full = json::array();
    for (int i = 0; i < 500; ++i) {
        std::string id = std::to_string(i);
        full.push_back(id + std::string(128 - id.size(), 'g'));
    }
    json too_many = full;
    too_many.push_back("one-more");
    EXPECT_EQ(put("0", too_many).status, 413);
    EXPECT_EQ(put("0", json::array({std::string(129, 'g')})).status, 400);
    EXPECT_EQ(put("0", json::array({"line\nbreak"})).status, 400);
    int created = 0, refused = 0;
    for (int i = 0; i < 60 && refused == 0; ++i) {
        Reply r = put("0", full);
        if (r.status == 201) ++created;
        if (r.status == 409) refused = 1;
    }
    EXPECT_EQ(refused, 1);
    Reply list = server->call("GET", "/api/v2/collections", token);
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.value().size(), 50u);
    EXPECT_LT(list.body.size(), 8u << 20);  // within what the client reads
}

}  // namespace
}  // namespace oxle::test
