// Who may do what, and what the audit says about it: administrators who
// cannot lock everyone out, names that cannot forge audit lines, and refusals
// an administrator gets to see.
#include "raw_client.hpp"
#include "support/demo_server.hpp"

#include <sqlite3.h>
#include <sys/wait.h>

#include <cstdio>

namespace oxle::test {
namespace {

// Starts real server processes and checks, over HTTP and raw sockets, that account rights, audit
// text, sign-in limits and per-address connection caps hold. run_sql changes the library database
// behind a server's back, to stage states that requests alone could not time, and audit_events
// reads back what the server recorded. The Access tests take a ready demo server from DemoServer,
// and the AccessStart tests build their own command lines. Proxied runs a server with trusted
// proxies, where sign_in and RawClient choose the source address the server sees.
void run_sql(const std::filesystem::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so a wrong path fails here instead of leaving a new empty
    // database.
    ASSERT_EQ(sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // One caller runs while the server has this same file in use, so a lock is waited out for up
    // to 60 seconds rather than failing with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 60000);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The text is copied before sqlite3_free, and asserted only after the close, because a failed
    // ASSERT returns at once.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

json audit_events(ServerProcess& server, const std::string& admin_token) {
    Reply page = server.call("GET", "/api/v2/admin/audit", admin_token);
    EXPECT_EQ(page.status, 200);
    return page.value();
}

using Access = DemoServer;

// The second administrator is disabled directly in the database right after its token was seen to
// work. Its attempt to disable the first must then fail, or no enabled administrator would be
// left.
TEST_F(Access, TheLastEnabledAdministratorIsNeverDisabled) {
    std::string first = server->login(admin.first, admin.second);
    std::string code = server->call("POST", "/api/v2/admin/invitations", first, json{{"role", "admin"}})
                           .value()["invitation"];
    Reply joined = server->call("POST", "/api/v2/invitations/accept", "",
                                json{{"username", "second"},
                                     {"password", "second's password"},
                                     {"invitation", code},
                                     {"device", "box"}});
    ASSERT_EQ(joined.status, 200) << joined.body;
    std::string second = joined.value()["access_token"];
    std::int64_t first_id = server->call("GET", "/api/v2/me", first).value()["id"];
    ASSERT_EQ(server->call("GET", "/api/v2/me", second).status, 200);
    // The first administrator's change of the second has just committed while
    // the second's own request, already past its sign-in check, disables the first.
    run_sql(data() / "library.sqlite3", "UPDATE users SET enabled = 0 WHERE username = 'second'");
    Reply crossed = server->call("PATCH", "/api/v2/admin/users/" + std::to_string(first_id), second,
                                 json{{"enabled", false}});
    EXPECT_NE(crossed.status, 200) << crossed.body;
    EXPECT_FALSE(crossed.detail().empty());
    Reply users = server->call("GET", "/api/v2/admin/users", first);
    ASSERT_EQ(users.status, 200) << "no administrator is left";
    for (const auto& u : users.value())
        if (u["id"] == first_id) {
            EXPECT_EQ(u["enabled"], true);
        }
}

// Two servers run in turn over one data folder. The second names the disabled account with --admin
// and must enable it while the old password stays in force.
TEST(AccessStart, NamingADisabledAdministratorEnablesItAgain) {
    TempFolder dir;
    auto env = FAST_HASHING;
    env["OXLE_ADMIN_PASSWORD"] = "correct horse battery";
    {
        ServerProcess server(dir.path(), {"--listen", "127.0.0.1:0", "--admin", "boss"}, env);
        EXPECT_NO_THROW(server.login("boss", "correct horse battery"));
        EXPECT_EQ(server.stop(), 0);
    }
    run_sql(dir.path() / "library.sqlite3", "UPDATE users SET enabled = 0 WHERE username = 'boss'");
    env["OXLE_ADMIN_PASSWORD"] = "another password";  // the stored password stays
    ServerProcess server(dir.path(), {"--listen", "127.0.0.1:0", "--admin", "Boss"}, env);
    bool told = false;
    for (const auto& line : server.banner()) told |= line == "administrator enabled again: boss";
    EXPECT_TRUE(told);
    std::string token;
    EXPECT_NO_THROW(token = server.login("boss", "correct horse battery"));
    EXPECT_EQ(server.call("GET", "/api/v2/admin/users", token).status, 200);
}

TEST_F(Access, NamesAndDetailsCannotForgeAuditLines) {
    std::string boss = server->login(admin.first, admin.second);
    const std::string forged = "laptop\n\n#999  User 1  user_disabled\nadmin";
    struct Case {
        const char* what;
        std::string device;
    };
    const Case cases[] = {
        {"line feeds", forged},
        {"carriage return", "box\r#998  User 1  login"},
        {"Unicode line separator", "box\xe2\x80\xa8#997  User 1  login"},
        {"terminal escape", "box\x1b[2Jclean"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case makes one good and one failed sign-in with the same device name. Four cases
        // give four wrong passwords, one short of the five that lead to a 429, so the login after
        // the loop succeeds.
        server->login(member.first, member.second, c.device);
        server->call("POST", "/api/v2/login", "",
                     json{{"username", member.first}, {"password", "wrong password"}, {"device", c.device}});
    }
    for (const auto& e : audit_events(*server, boss)) {
        std::string detail = e["detail"];
        // The loop variable is unsigned because, where char is signed, a UTF-8 byte such as 0xe2
        // would be -30 and count as below 0x20. U+2028 consists of bytes above 0x7f, so it needs
        // the search that follows.
        for (unsigned char ch : detail) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << detail;
        EXPECT_EQ(detail.find("\xe2\x80\xa8"), std::string::npos) << detail;
    }
    std::string member_token = server->login(member.first, member.second, forged);
    for (const auto& s : server->call("GET", "/api/v2/sessions", member_token).value()) {
        std::string device = s["device"];
        EXPECT_EQ(device.find('\n'), std::string::npos) << device;
    }
    EXPECT_EQ(server
                  ->call("PUT", "/api/v2/collections/0", member_token,
                         json{{"name", "Mine\n#1  User 1  login"}, {"games", json::array()}})
                  .status,
              400);
}

TEST_F(Access, JoinsAndRefusedAdministratorOperationsAreAudited) {
    std::string boss = server->login(admin.first, admin.second);
    Reply made = server->call("POST", "/api/v2/admin/invitations", boss, json{{"role", "admin"}});
    ASSERT_EQ(made.status, 201);
    Reply joined = server->call("POST", "/api/v2/invitations/accept", "",
                                json{{"username", "deputy"},
                                     {"password", "deputy's password"},
                                     {"invitation", made.value()["invitation"]},
                                     {"device", "box"}});
    ASSERT_EQ(joined.status, 200) << joined.body;
    std::string member_token = server->login(member.first, member.second);
    // Many refusals, one event: a member cannot flood the audit with them.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(server->call("GET", "/api/v2/admin/users/" + std::to_string(i), member_token).status, 405);
    // Twenty refused changes and the audit read after them make 21 answers of 403, yet one event
    // is expected. It has to name users/0, the path tried first; paths 1 to 19 do not contain that
    // text.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(server
                      ->call("PATCH", "/api/v2/admin/users/" + std::to_string(i), member_token,
                             json{{"enabled", false}})
                      .status,
                  403);
    ASSERT_EQ(server->call("GET", "/api/v2/admin/audit", member_token).status, 403);
    int joins = 0, refusals = 0;
    for (const auto& e : audit_events(*server, boss)) {
        std::string detail = e["detail"];
        if (e["action"] == "invitation_accepted" && detail.find("deputy") != std::string::npos) {
            ++joins;
            EXPECT_NE(detail.find("admin"), std::string::npos) << detail;
            EXPECT_NE(detail.find("invitation #"), std::string::npos) << detail;
        }
        if (e["action"] == "admin_refused") {
            ++refusals;
            EXPECT_NE(detail.find("/api/v2/admin/users/0"), std::string::npos) << detail;
        }
    }
    EXPECT_EQ(joins, 1);
    EXPECT_EQ(refusals, 1);
}

// A sign-in sent from `from`, with an X-Forwarded-For header when `forwarded` is given.
int sign_in(int port, const std::string& from, const std::string& forwarded, const std::string& name,
            const std::string& password) {
    std::string body = json{{"username", name}, {"password", password}, {"device", "box"}}.dump();
    std::string request =
        "POST /api/v2/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n";
    if (!forwarded.empty()) request += "X-Forwarded-For: " + forwarded + "\r\n";
    return raw_request(port, request + "\r\n" + body, from).status;
}

class Proxied : public ::testing::Test {
  protected:
    void SetUp() override {
        // The second proxy is an IPv4-mapped IPv6 address, a form the server has to accept in
        // order to start.
        server = std::make_unique<ServerProcess>(
            dir.path() / "data",
            std::vector<std::string>{"--listen", "127.0.0.1:0", "--demo", "--trusted-proxy", "127.0.0.20",
                                     "--trusted-proxy", "::ffff:127.0.0.21"},
            FAST_HASHING);
        member = server->account("demo member: ");
    }
    // Declared before server and so destroyed after it: the folder goes once the process object
    // using it is gone.
    TempFolder dir;
    std::unique_ptr<ServerProcess> server;
    std::pair<std::string, std::string> member;
};

TEST_F(Proxied, BehindATrustedProxyEachClientIsTakenAtItsOwnAddress) {
    const int port = server->port();
    // One client behind the proxy guesses until it is slowed...
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(sign_in(port, "127.0.0.20", "203.0.113.5", member.first, "wrong guess"), 401);
    // The sixth attempt has the right password and is still refused. The next client signs in to
    // the same account, so failures are counted for name and address together, not for the name
    // alone.
    EXPECT_EQ(sign_in(port, "127.0.0.20", "203.0.113.5", member.first, member.second), 429);
    // ...while the member behind the same proxy signs in. A forged entry
    // before the proxy's own does not help the guesser.
    EXPECT_EQ(sign_in(port, "127.0.0.20", "203.0.113.6", member.first, member.second), 200);
    EXPECT_EQ(sign_in(port, "127.0.0.20", "203.0.113.6, 203.0.113.5", member.first, member.second), 429);
    EXPECT_EQ(sign_in(port, "127.0.0.20", "203.0.113.5, 203.0.113.6", member.first, member.second), 200);
    // From a peer that is not trusted the header is ignored: the peer is the client.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(sign_in(port, "127.0.0.30", "198.51.100." + std::to_string(i), member.first, "wrong"), 401);
    EXPECT_EQ(sign_in(port, "127.0.0.30", "198.51.100.77", member.first, member.second), 429);
}

TEST_F(Proxied, TheProxyIsNotHeldToThePerAddressConnectionCap) {
    // More connections from the proxy than one address may hold, all served.
    std::vector<std::unique_ptr<RawClient>> crowd;
    // The connections are opened before the first request and kept in the vector, so 130 are held
    // at the same time.
    for (int i = 0; i < 130; ++i) crowd.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.20"));
    int answered = 0;
    for (auto& client : crowd) {
        // The requests name a single client, so the cap of 100 is not applied to the forwarded
        // address either.
        bool sent = client->send("GET /healthz HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 203.0.113.9\r\n\r\n");
        answered += sent && client->read(12, std::chrono::seconds(20)) == "HTTP/1.1 200";
    }
    EXPECT_EQ(answered, 130);
    // Any other address is still capped at 100.
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 101; ++i) others.push_back(std::make_unique<RawClient>(server->port(), "127.0.0.31"));
    int refused = 0;
    for (auto& client : others) {
        bool sent = client->send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
        // A refused connection shows as a failed send or as no reply, so both count. 101
        // connections against a cap of 100 leave one.
        refused += !sent || client->read(12, std::chrono::seconds(20)).empty();
    }
    EXPECT_EQ(refused, 1);
}

TEST(AccessStart, TrustedProxiesMustBeAddresses) {
    TempFolder dir;
    for (const char* bad : {"proxy.example", "127.0.0.300", ""}) {
        // The quotes pass the empty value on as an argument of its own, and 2>&1 adds error output
        // to the pipe, which otherwise carries standard output alone.
        std::string command = server_program() + " --data " + (dir.path() / "d").string() +
                              " --trusted-proxy '" + bad + "' 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        std::string out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        int status = ::pclose(pipe);
        // A process ended by a signal has no exit status and is turned into -1, so a crash cannot
        // pass for the expected 2.
        EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2) << bad;
        EXPECT_NE(out.find("--trusted-proxy takes an IP address."), std::string::npos) << out;
    }
}

}  // namespace
}  // namespace oxle::test
