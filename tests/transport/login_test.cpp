// Sign-in, joining with a code, and sign-out against a live server.
#include "support.hpp"
#include "transport/endpoints.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using test::TestServer;

// A fake account server whose replies come from the fields below. Handlers read them at each
// request, so a test can change them after SetUp, before it makes the call.
class LoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto& http = server.http();
        // Signing in and accepting an invitation share one handler, so tests tell them apart by
        // the recorded target.
        auto sign_in = [this](const httplib::Request&, httplib::Response& res) {
            res.status = login_status;
            res.set_content(login_reply, "application/json");
        };
        http.Post("/api/v2/login", sign_in);
        http.Post("/api/v2/invitations/accept", sign_in);
        http.Get("/api/v2/me", [this](const httplib::Request& req, httplib::Response& res) {
            // A request without the right token gets 401 while `me_status` is 200. A successful
            // login therefore proves that the new token was already in use for the lookup.
            if (me_status != 200 || req.get_header_value("Authorization") != "Bearer tok-1") {
                res.status = me_status == 200 ? 401 : me_status;
                return;
            }
            res.set_content(me_reply, "application/json");
        });
        http.Post("/api/v2/logout", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on server threads, so the list is guarded here and where a test reads
            // or clears it.
            std::lock_guard<std::mutex> guard(mutex);
            logouts.push_back(req.get_header_value("Authorization"));
            res.status = logout_status;
        });
        server.start();
    }

    // The index counts requests to all routes in order of arrival; at() throws if there were
    // fewer.
    Json sent_body(std::size_t index) { return Json::parse(server.seen().at(index).body); }

    TestServer server;
    int login_status = 200;
    // The token must match the one the /api/v2/me handler accepts.
    std::string login_reply = R"({"access_token": "tok-1", "session_id": 7})";
    int me_status = 200;
    std::string me_reply = R"({"id": 1, "username": "ann", "role": "member"})";
    int logout_status = 204;
    std::mutex mutex;
    std::vector<std::string> logouts;  // the Authorization of each sign-out
};

TEST_F(LoginTest, SignsInWithANormalisedNameAndReturnsTheUser) {
    Transport net(server.origin());
    // The name is trimmed and lower-cased. The password must arrive with its spaces, since they
    // may be part of it.
    Json user = net.login("  Ann \t", " pass word ");
    EXPECT_EQ(user["username"], "ann");
    EXPECT_EQ(net.token.get(), "tok-1");
    // The server sends the number 7, and it is kept as text.
    EXPECT_EQ(net.session_id.get(), "7");

    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/v2/login");
    Json body = sent_body(0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    // The names are not in alphabetical order, so this checks the order in which the fields are
    // written as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "device"}));
    EXPECT_EQ(body["username"], "ann");
    EXPECT_EQ(body["password"], " pass word ");
    EXPECT_EQ(body["device"], device_label(host_name()));
    // No token exists yet at sign-in; the lookup that follows is the first request to carry one.
    EXPECT_FALSE(seen[0].authorization);
    EXPECT_EQ(seen[1].target, "/api/v2/me");
    EXPECT_EQ(seen[1].authorization, "Bearer tok-1");
}

TEST_F(LoginTest, JoinCodeUsesTheInvitationEndpoint) {
    Transport net(server.origin());
    // A third argument switches the endpoint and adds the trimmed code as a last field.
    net.login("ann", "pw", "  JOIN-42 ");
    auto seen = server.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].target, "/api/v2/invitations/accept");
    Json body = sent_body(0);
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"username", "password", "device", "invitation"}));
    EXPECT_EQ(body["invitation"], "JOIN-42");
}

TEST_F(LoginTest, FailedUserLookupForgetsTheTokenOnly) {
    // Sign-in itself still succeeds, so the failure comes from the second request, once token and
    // session id have been stored.
    me_status = 500;
    Transport net(server.origin());
    try {
        net.login("ann", "pw");
        ADD_FAILURE() << "sign-in succeeded without the user";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 500);
    }
    EXPECT_FALSE(net.token.has_value());
    EXPECT_EQ(net.session_id.get(), "7");
}

// Whatever goes wrong with the account lookup, the session the sign-in opened
// is signed out with its own token before the token is forgotten.
TEST_F(LoginTest, UnusableUserLookupSignsTheNewSessionOut) {
    struct Case {
        const char* what;
        int status;
        std::string reply;
    };
    // A status of 200 is not enough: the reply must be an object with a usable id. Missing, null,
    // empty, list and fractional ids are all refused, as are replies that are not an object or not
    // JSON.
    const std::vector<Case> cases = {
        {"server error", 500, "{}"},
        {"no id", 200, R"({"username": "ann", "role": "member"})"},
        {"null id", 200, R"({"id": null, "username": "ann"})"},
        {"empty id", 200, R"({"id": "", "username": "ann"})"},
        {"list id", 200, R"({"id": [1], "username": "ann"})"},
        {"fraction id", 200, R"({"id": 1.5, "username": "ann"})"},
        {"not an object", 200, R"([{"id": 1}])"},
        {"empty reply", 200, ""},
        {"not JSON", 200, "<html>"},
    };
    for (const Case& c : cases) {
        me_status = c.status;
        me_reply = c.reply;
        {
            std::lock_guard<std::mutex> guard(mutex);
            // Sign-outs from the previous case must go, because the check below expects exactly
            // one.
            logouts.clear();
        }
        Transport net(server.origin());
        EXPECT_THROW(net.login("ann", "pw"), std::exception) << c.what;
        EXPECT_FALSE(net.token.has_value()) << c.what;
        std::lock_guard<std::mutex> guard(mutex);
        // The recorded header shows the order: the sign-out was sent while the token was still
        // held, and the token was dropped afterwards.
        EXPECT_EQ(logouts, std::vector<std::string>{"Bearer tok-1"}) << c.what;
    }
}

TEST_F(LoginTest, RefusedOrIncompleteSignInLeavesNoToken) {
    struct Case {
        int status;
        std::string reply;
        int expected_status;
    };
    // A refusal keeps the server's status, 401. A 200 reply that cannot be used gives status 0: it
    // lacks the token or the session id, is empty, or has a token with a line break, which would
    // end the Authorization header early and start another one.
    for (const Case& c :
         {Case{401, R"({"detail": "Wrong name or password."})", 401}, Case{200, R"({"session_id": 7})", 0},
          Case{200, R"({"access_token": "tok-1"})", 0},
          Case{200, R"({"access_token": "tok\r\nX: y", "session_id": 7})", 0}, Case{200, "", 0}}) {
        login_status = c.status;
        login_reply = c.reply;
        Transport net(server.origin());
        try {
            net.login("ann", "pw");
            ADD_FAILURE() << "accepted " << c.reply;
        } catch (const ApiError& e) {
            EXPECT_EQ(e.status, c.expected_status) << c.reply;
        }
        EXPECT_FALSE(net.token.has_value());
    }
}

TEST_F(LoginTest, LogoutRevokesOnTheServerAndForgetsLocally) {
    Transport net(server.origin());
    net.login("ann", "pw");
    net.logout();
    EXPECT_FALSE(net.token.has_value());
    EXPECT_FALSE(net.session_id.has_value());
    auto seen = server.seen();
    // Login makes two requests, the sign-in and the user lookup, so the sign-out is the third, at
    // index 2.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].method, "POST");
    EXPECT_EQ(seen[2].target, "/api/v2/logout");
    EXPECT_EQ(seen[2].authorization, "Bearer tok-1");
    EXPECT_EQ(seen[2].body, "");
}

TEST_F(LoginTest, LogoutWithoutATokenSendsNothing) {
    Transport net(server.origin());
    // A session id without a token gives the server nothing to revoke, but it must be cleared all
    // the same.
    net.session_id.set("stale");
    net.logout();
    EXPECT_TRUE(server.seen().empty());
    EXPECT_FALSE(net.session_id.has_value());
}

TEST_F(LoginTest, FailedLogoutStillForgetsAndReports) {
    logout_status = 500;
    Transport net(server.origin());
    net.login("ann", "pw");
    // The error reaches the caller, yet token and session id are gone, so clearing them must not
    // depend on the server's answer.
    EXPECT_THROW(net.logout(), ApiError);
    EXPECT_FALSE(net.token.has_value());
    EXPECT_FALSE(net.session_id.has_value());
}

TEST(DeviceLabel, CutToEightyCharactersOrDefault) {
    std::string e_acute_81;
    // Each letter takes two bytes in UTF-8, so the label is 162 bytes long. Cutting after 80
    // characters leaves 160 bytes; counting bytes instead would leave just 40 letters.
    for (int i = 0; i < 81; ++i) e_acute_81 += "\xC3\xA9";
    EXPECT_EQ(device_label(""), "Oxle desktop");
    EXPECT_EQ(device_label("studio-pc"), "studio-pc");
    EXPECT_EQ(device_label(std::string(100, 'h')), std::string(80, 'h'));
    EXPECT_EQ(device_label(e_acute_81), e_acute_81.substr(0, 160));
}

// Query values have their slashes encoded and spaces written as "+". In a path segment "/" and "?"
// are encoded, so an id cannot add a segment or start a query. An id that is just ".." has its
// dots encoded too, while "../admin?x" keeps them, because with its slash encoded it is no longer
// a dot segment.
TEST(Endpoints, IdsAndQueryValuesCannotChangeTheOperation) {
    EXPECT_EQ(endpoints::files("downloads/My Game.zip"), "/api/v2/files?path=downloads%2FMy+Game.zip");
    EXPECT_EQ(endpoints::ticket_replies("12"), "/api/v2/tickets/12/replies");
    EXPECT_EQ(endpoints::session(".."), "/api/v2/sessions/%2E%2E");
    EXPECT_EQ(endpoints::collection("../admin?x"), "/api/v2/collections/..%2Fadmin%3Fx");
    EXPECT_EQ(endpoints::admin_upload_chunk("u1", 1048576), "/api/v2/admin/uploads/u1/chunk?offset=1048576");
    // Without an argument the `before` parameter is left out, not sent empty.
    EXPECT_EQ(endpoints::admin_audit(), "/api/v2/admin/audit");
    EXPECT_EQ(endpoints::admin_audit("120"), "/api/v2/admin/audit?before=120");
    EXPECT_EQ(endpoints::admin_files("covers/"), "/api/v2/admin/files?prefix=covers%2F");
    EXPECT_EQ(endpoints::admin_document_restore("catalog"), "/api/v2/admin/documents/catalog/restore");
}

}  // namespace
}  // namespace oxle
