// Who may do what, and what the audit says about it: administrators who
// cannot lock everyone out, names that cannot forge audit lines, and refusals
// an administrator gets to see.
#include "raw_client.hpp"
#include "support/demo_server.hpp"

#include <sqlite3.h>

namespace oxle::test {
namespace {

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

using Access = DemoServer;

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

}  // namespace
}  // namespace oxle::test
