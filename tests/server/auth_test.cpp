// Sign-in, join codes, sessions and rights, against the real server program.
#include "state/state.hpp"
#include "support/demo_server.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>

#include "state/state.hpp"

namespace oxle::test {
namespace {

// Runs the real server and drives it over HTTP through the life of an account: made at start-up or
// by join code, signed in, used with its token, and cut off by logout, revocation, disabling or
// repeated wrong passwords. The DemoAuth tests start from the fixture's server, its member and
// administrator accounts and its join code. The ServerStorage and ServerStart tests build their
// own server, since they need other hashing or start-up options. query_one reads one value from
// the database file itself, to check what is stored rather than what is answered.
std::string query_one(const std::filesystem::path& db_file, const std::string& sql, const std::string& arg) {
    sqlite3* db = nullptr;
    // Read-only, because the server under test is still running on this file.
    sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, arg.c_str(), -1, SQLITE_TRANSIENT);
    std::string out;
    // No row and a NULL value both come back as an empty string. The text belongs to the
    // statement, so it is copied into out before sqlite3_finalize, which itself has to come before
    // sqlite3_close.
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

using DemoAuth = DemoServer;

TEST_F(DemoAuth, SignInRepliesAndRefusals) {
    struct Case {
        const char* what;
        json body;
        int status;
    };
    // Closed with 200 brackets further down, this becomes well-formed JSON, so the refusal there
    // is about depth and not syntax.
    std::string deep(200, '[');
    // Two rows fail for the member with 401, fewer than the five that lock a name, so none of the
    // cases turns into a 429. The row with blanks and capitals also leaves out the device, which
    // sign-in allows.
    const std::vector<Case> cases = {
        {"member", {{"username", member.first}, {"password", member.second}, {"device", "desk"}}, 200},
        {"administrator", {{"username", admin.first}, {"password", admin.second}, {"device", "desk"}}, 200},
        {"name with blanks and capitals", {{"username", "  PLAYER "}, {"password", member.second}}, 200},
        {"wrong password", {{"username", member.first}, {"password", "not the password"}}, 401},
        {"password of another account", {{"username", member.first}, {"password", admin.second}}, 401},
        {"unknown name", {{"username", "nobody"}, {"password", member.second}}, 401},
        {"password missing", {{"username", member.first}}, 400},
        {"password not text", {{"username", member.first}, {"password", 12345678}}, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = server->call("POST", "/api/v2/login", "", c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            json v = r.value();
            EXPECT_GE(v["access_token"].get<std::string>().size(), 32u);  // at least 128 bits
            EXPECT_TRUE(v["session_id"].is_string());
        } else {
            EXPECT_FALSE(r.detail().empty());
            EXPECT_EQ(r.detail().find("<no detail"), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(server->call("POST", "/api/v2/login", "", std::string("not json")).status, 400);
    EXPECT_EQ(server->call("POST", "/api/v2/login", "", std::string("[1, 2]")).status, 400);
    Reply nested = server->call("POST", "/api/v2/login", "", deep + std::string(200, ']'));
    EXPECT_EQ(nested.status, 400);
    EXPECT_EQ(nested.detail(), "The request body is nested too deeply.");
}

TEST_F(DemoAuth, MeReportsTheSignedInAccount) {
    std::string token = server->login(member.first, member.second);
    json me = server->call("GET", "/api/v2/me", token).value();
    EXPECT_TRUE(me["id"].is_number_integer());
    EXPECT_EQ(me["username"], member.first);
    EXPECT_EQ(me["role"], "member");
    json boss = server->call("GET", "/api/v2/me", server->login(admin.first, admin.second)).value();
    EXPECT_EQ(boss["role"], "admin");

    for (const char* bad :
         {"", "not-a-token", "0000000000000000000000000000000000000000000000000000000000000000"}) {
        Reply r = server->call("GET", "/api/v2/me", bad);
        EXPECT_EQ(r.status, 401) << bad;
    }
}

// Attempts 0 to 4 answer 401 and the sixth 429, although its password is right. Failures are
// counted under the cleaned name: " Player", with a blank and a capital, meets the same lock,
// while the administrator signs in from the same machine.
TEST_F(DemoAuth, RepeatedFailuresLockTheNameWithTooManyRequests) {
    for (int i = 0; i < 5; ++i) {
        Reply r = server->call("POST", "/api/v2/login", "",
                               json{{"username", member.first}, {"password", "wrong-" + std::to_string(i)}});
        ASSERT_EQ(r.status, 401) << "attempt " << i;
    }
    // Now even the right password is refused for a while...
    Reply locked = server->call("POST", "/api/v2/login", "",
                                json{{"username", member.first}, {"password", member.second}});
    EXPECT_EQ(locked.status, 429);
    EXPECT_FALSE(locked.detail().empty());
    // ...also when typed differently, while other names are unaffected.
    EXPECT_EQ(
        server->call("POST", "/api/v2/login", "", json{{"username", " Player"}, {"password", member.second}})
            .status,
        429);
    EXPECT_NO_THROW(server->login(admin.first, admin.second));
}

TEST_F(DemoAuth, DisabledAccountCannotSignInAndLosesItsSessions) {
    std::string boss = server->login(admin.first, admin.second);
    std::string token = server->login(member.first, member.second);
    json users = server->call("GET", "/api/v2/admin/users", boss).value();
    std::int64_t id = 0;
    for (const auto& u : users) {
        EXPECT_TRUE(u.contains("enabled"));
        if (u["username"] == member.first) id = u["id"];
    }
    // 0 stands for not found; going on would send the change to an account that is not the
    // member's.
    ASSERT_NE(id, 0);
    std::string path = "/api/v2/admin/users/" + std::to_string(id);
    ASSERT_EQ(server->call("PATCH", path, boss, json{{"enabled", false}}).status, 200);

    EXPECT_EQ(server->call("GET", "/api/v2/me", token).status, 401);
    // The right password and a wrong one get the same answer: no reply tells
    // a guesser that the password was right.
    Reply refused = server->call("POST", "/api/v2/login", "",
                                 json{{"username", member.first}, {"password", member.second}});
    Reply wrong = server->call("POST", "/api/v2/login", "",
                               json{{"username", member.first}, {"password", "not the password"}});
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(wrong.status, 401);
    // Whole bodies are compared, since equal status codes with different texts would still tell
    // the two cases apart.
    EXPECT_EQ(refused.body, wrong.body);

    ASSERT_EQ(server->call("PATCH", path, boss, json{{"enabled", true}}).status, 200);
    EXPECT_NO_THROW(server->login(member.first, member.second));

    json me = server->call("GET", "/api/v2/me", boss).value();
    EXPECT_EQ(server
                  ->call("PATCH", "/api/v2/admin/users/" + std::to_string(me["id"].get<int>()), boss,
                         json{{"enabled", false}})
                  .status,
              409);
}

TEST(ServerStorage, TokensAndPasswordsAreStoredOnlyAsHashes) {
    TempFolder dir;
    auto data = dir.path() / "data";
    // FAST_HASHING is not passed, since the stored prefix checked below names the full 600000
    // iterations.
    ServerProcess server(data, {"--listen", "127.0.0.1:0", "--demo"});  // full-strength hashing
    auto member = server.account("demo member: ");
    std::string token = server.login(member.first, member.second);
    ASSERT_EQ(server.call("GET", "/api/v2/me", token).status, 200);
    auto db = data / "library.sqlite3";
    EXPECT_EQ(query_one(db, "SELECT count(*) FROM sessions WHERE token_hash = ?", sha256_hex(token)), "1");
    std::string stored = query_one(db, "SELECT password_hash FROM users WHERE username = ?", member.first);
    EXPECT_EQ(stored.rfind("pbkdf2_sha256$600000$", 0), 0u) << stored;
    // Neither the token nor the password appears anywhere in the database files.
    for (const char* suffix : {"", "-wal"}) {
        // Recent writes may still be in the write-ahead log and not in the main file, so both are
        // searched while the server runs; SQLite normally removes the log when the last connection
        // closes.
        std::string bytes = read_file(db.string() + suffix);
        EXPECT_EQ(bytes.find(token), std::string::npos) << suffix;
        EXPECT_EQ(bytes.find(member.second), std::string::npos) << suffix;
    }
    struct stat info {};
    ASSERT_EQ(stat(db.c_str(), &info), 0);
    // 077 picks out the group and other bits: 0600 gives 0, while 0640 would give 040 and fail.
    EXPECT_EQ(info.st_mode & 077, 0u);
    EXPECT_EQ(server.stop(), 0);
}

// Three sessions are opened, two of them the member's. The list asked for by one must hold those
// two alone, and mark as current the one whose token is asking.
TEST_F(DemoAuth, SessionsListMarkAndRevoke) {
    std::string first = server->login(member.first, member.second, "laptop");
    std::string second = server->login(member.first, member.second, "desktop");
    std::string other = server->login(admin.first, admin.second, "admin box");

    Reply list = server->call("GET", "/api/v2/sessions", second);
    ASSERT_EQ(list.status, 200);
    json sessions = list.value();
    ASSERT_EQ(sessions.size(), 2u);
    std::string laptop_id, desktop_id;
    for (const auto& s : sessions) {
        EXPECT_TRUE(s["id"].is_string());
        EXPECT_FALSE(s["revoked"].get<bool>());
        EXPECT_TRUE(s.contains("expires"));
        if (s["device"] == "laptop") laptop_id = s["id"];
        if (s["device"] == "desktop") desktop_id = s["id"];
        EXPECT_EQ(s["current"].get<bool>(), s["device"] == "desktop");
    }
    json me = server->call("GET", "/api/v2/me", second).value();
    EXPECT_EQ(me["session_id"], desktop_id);

    // Someone else's session is not found, not revoked.
    EXPECT_EQ(server->call("DELETE", "/api/v2/sessions/" + laptop_id, other).status, 404);
    // The 404 alone would not prove it: the laptop's token must still work after the
    // administrator's attempt.
    EXPECT_EQ(server->call("GET", "/api/v2/me", first).status, 200);
    EXPECT_EQ(server->call("DELETE", "/api/v2/sessions/abc", second).status, 404);

    EXPECT_EQ(server->call("DELETE", "/api/v2/sessions/" + laptop_id, second).status, 204);
    EXPECT_EQ(server->call("GET", "/api/v2/me", first).status, 401);
    // A revoked session stays in the list with its flag set instead of being dropped; the
    // desktop's flag stays unset.
    for (const auto& s : server->call("GET", "/api/v2/sessions", second).value())
        EXPECT_EQ(s["revoked"].get<bool>(), s["id"] == laptop_id);

    EXPECT_EQ(server->call("POST", "/api/v2/logout", second).status, 204);
    EXPECT_EQ(server->call("GET", "/api/v2/me", second).status, 401);
    EXPECT_EQ(server->call("POST", "/api/v2/logout", second).status, 401);
}

// The server remembers the session of a token it has just answered; each way
// a session ends must still refuse the very next request on every route,
// while the member's other sessions carry on.
TEST_F(DemoAuth, EndedSessionsAreRefusedOnTheVeryNextRequest) {
    // The file must exist, so that 200 from the files route means the token was accepted and a
    // later 401 that it was not.
    std::filesystem::create_directories(data() / "library" / "docs");
    std::ofstream(data() / "library" / "docs" / "note.txt") << "note";
    const std::string file = "/api/v2/files?path=docs%2Fnote.txt";
    std::string boss = server->login(admin.first, admin.second);
    std::string member_path;
    for (const auto& u : server->call("GET", "/api/v2/admin/users", boss).value())
        if (u["username"] == member.first)
            member_path = "/api/v2/admin/users/" + std::to_string(u["id"].get<int>());
    ASSERT_FALSE(member_path.empty());

    // One way of ending a session. `end` gets the token to be ended and another live token of the
    // same member, and returns the HTTP status; others_survive says whether that other token must
    // still work afterwards.
    struct Case {
        const char* what;
        bool others_survive;
        std::function<int(const std::string& token, const std::string& other)> end;
    };
    const std::vector<Case> cases = {
        {"signed out", true,
         [&](const std::string& token, const std::string&) {
             return server->call("POST", "/api/v2/logout", token).status;
         }},
        {"revoked from another session", true,
         [&](const std::string& token, const std::string& other) {
             std::string id = server->call("GET", "/api/v2/me", token).value()["session_id"];
             return server->call("DELETE", "/api/v2/sessions/" + id, other).status;
         }},
        {"account disabled", false,
         [&](const std::string&, const std::string&) {
             return server->call("PATCH", member_path, boss, json{{"enabled", false}}).status;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string token = server->login(member.first, member.second, "ending");
        std::string other = server->login(member.first, member.second, "staying");
        // Several good answers come first, so that the server has this session at hand when it
        // ends; a token never used before would test less.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(server->call("GET", "/api/v2/me", token).status, 200);
            ASSERT_EQ(server->call("GET", file, token).status, 200);
            ASSERT_EQ(server->call("GET", "/api/v2/catalog", other).status, 200);
        }
        int ended = c.end(token, other);
        // Logout and revocation answer 204, the account change 200. If the ending itself failed,
        // the 401 checks below would be pointless, so the test stops.
        ASSERT_TRUE(ended == 200 || ended == 204) << ended;
        EXPECT_EQ(server->call("GET", file, token).status, 401);
        EXPECT_EQ(server->call("GET", "/api/v2/me", token).status, 401);
        EXPECT_EQ(server->call("GET", "/api/v2/catalog", token).status, 401);
        // Disabling the account ends the member's other session as well, hence 401 in that case,
        // while the administrator's own session goes on.
        EXPECT_EQ(server->call("GET", file, other).status, c.others_survive ? 200 : 401);
        EXPECT_EQ(server->call("GET", "/api/v2/me", boss).status, 200);
        // Enabled again so that a following case can sign the member in; without this, nothing
        // could be placed after the disabling case.
        if (!c.others_survive) {
            ASSERT_EQ(server->call("PATCH", member_path, boss, json{{"enabled", true}}).status, 200);
        }
    }
}

TEST_F(DemoAuth, JoinCodesCreateAccountsOnce) {
    auto join = [&](const std::string& name, const std::string& code) {
        return server->call("POST", "/api/v2/invitations/accept", "",
                            json{{"username", name},
                                 {"password", "a long password"},
                                 {"device", "new pc"},
                                 {"invitation", code}});
    };
    Reply joined = join("Newcomer", "  " + join_code + " ");
    ASSERT_EQ(joined.status, 200) << joined.body;
    std::string token = joined.value()["access_token"];
    json me = server->call("GET", "/api/v2/me", token).value();
    EXPECT_EQ(me["username"], "newcomer");
    EXPECT_EQ(me["role"], "member");
    EXPECT_EQ(join("second", join_code).status, 403);  // one use only
    EXPECT_EQ(join("third", "").status, 403);

    std::string boss = server->login(admin.first, admin.second);
    EXPECT_EQ(server
                  ->call("POST", "/api/v2/admin/invitations", token,
                         json{{"role", "member"}, {"expires_hours", 24}})
                  .status,
              403);
    Reply invitation = server->call("POST", "/api/v2/admin/invitations", boss,
                                    json{{"role", "member"}, {"expires_hours", 24}});
    ASSERT_EQ(invitation.status, 201) << invitation.body;
    std::string code = invitation.value()["invitation"];
    // The same code is tried three times. A taken name (409) and an unacceptable name (400) must
    // not use it up, or the last join, under a free name, would be refused with 403 like the spent
    // demo code above.
    EXPECT_EQ(join("newcomer", code).status, 409);  // name taken: the code stays unused
    EXPECT_EQ(join("x", code).status, 400);
    Reply ok = join("another", code);
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_NO_THROW(server->login("another", "a long password"));
}

TEST_F(DemoAuth, MembersAreRefusedAdministratorOperations) {
    std::string token = server->login(member.first, member.second);
    std::string boss = server->login(admin.first, admin.second);
    const std::vector<std::pair<std::string, std::string>> operations = {
        {"GET", "/api/v2/admin/users"},
        {"PATCH", "/api/v2/admin/users/1"},
        {"GET", "/api/v2/admin/audit"},
        {"POST", "/api/v2/admin/invitations"},
    };
    for (const auto& [method, path] : operations) {
        SCOPED_TRACE(method + " " + path);
        // A member's token is recognised but not allowed, which gives 403; without a token the
        // answer is 401. One body serves the four operations, since the refusal must not depend on
        // what was sent.
        EXPECT_EQ(server->call(method, path, token, json{{"enabled", false}}).status, 403);
        EXPECT_EQ(server->call(method, path, "", json{{"enabled", false}}).status, 401);
    }
    json audit = server->call("GET", "/api/v2/admin/audit", boss).value();
    ASSERT_FALSE(audit.empty());
    EXPECT_TRUE(audit[0].contains("action"));
    // The list starts with the highest id, so the first is larger than the last; that takes at
    // least two events.
    EXPECT_GT(audit[0]["id"].get<int>(), audit[audit.size() - 1]["id"].get<int>());
}

TEST_F(DemoAuth, DemoAccountsFileIsPrivateAndRestartKeepsTheLibrary) {
    auto file = data() / "demo-accounts.txt";
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string text = read_file(file);
    EXPECT_NE(text.find("demo member: " + member.first + " " + member.second + "\n"), std::string::npos);
    EXPECT_NE(text.find("demo join code: " + join_code), std::string::npos);

    // The old server is stopped by hand, because the assignment below starts the new one before it
    // destroys the old, and both would use one data folder.
    EXPECT_EQ(server->stop(SIGINT), 0);
    server = start_demo(data());
    // The second start announces no demo member, so account finds no line to read and throws; the
    // login with the first run's password shows that the data was kept.
    EXPECT_THROW(server->account("demo member: "), std::runtime_error);  // not seeded twice
    EXPECT_NO_THROW(server->login(member.first, member.second));
}

// The first server takes the password from the environment and must not print it; the second, on
// its own new folder, is given none and has to make one up and announce it.
TEST(ServerStart, AdministratorFromEnvironmentOrGenerated) {
    TempFolder dir;
    {
        ServerProcess server(
            dir.path() / "a", {"--listen", "127.0.0.1:0", "--admin", "Boss"},
            {{"OXLE_ADMIN_PASSWORD", "correct horse battery"}, {"OXLE_PBKDF2_ITERATIONS", "2000"}});
        for (const auto& line : server.banner()) EXPECT_EQ(line.find("correct horse"), std::string::npos);
        json me = server.call("GET", "/api/v2/me", server.login("boss", "correct horse battery")).value();
        EXPECT_EQ(me["role"], "admin");
    }
    ServerProcess server(dir.path() / "b", {"--listen", "127.0.0.1:0", "--admin", "boss"}, FAST_HASHING);
    auto [name, password] = server.account("administrator created: ");
    EXPECT_EQ(name, "boss");
    EXPECT_GE(password.size(), 16u);
    EXPECT_NO_THROW(server.login(name, password));
}

}  // namespace
}  // namespace oxle::test
