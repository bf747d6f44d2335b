// Paths that would leave the API: dot segments are refused before anything
// is sent, and the request core sends every path exactly as written.
#include "support.hpp"
#include "transport/endpoints.hpp"
#include "transport/response.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using test::TestServer;

// The server answers every GET and DELETE with success, so a path that slips through shows up as
// an accepted call and as a recorded request.
class DotSegmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto answer = [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{}", "application/json");
        };
        server.http().Get(".*", answer);
        server.http().Delete(".*", answer);
        server.start();
        net = std::make_unique<Transport>(server.origin());
        // With a token set, a request that got out would carry it.
        net->token.set("tok-secret");
    }
    TestServer server;
    std::unique_ptr<Transport> net;
};

// A call that must fail and the exact message it must fail with. `origin` is passed for the calls
// that need a full URL.
struct Refused {
    const char* what;
    std::function<void(Transport&, const std::string& origin)> call;
    const char* message;
};

// Segments count as dots whether written plainly or as %2e in either case, at the end of a path or
// inside it. API calls and _open report an invalid path, while asset references report an
// unsupported URL. The endpoint helpers encode ".." as %2E%2E, so ids like that are stopped here
// too.
TEST_F(DotSegmentTest, RefusedBeforeAnythingIsSent) {
    const char* invalid = "Invalid API path.";
    const char* unsupported = "Unsupported download URL.";
    const std::vector<Refused> cases = {
        {"api up and out", [](Transport& t, const std::string&) { t.api("/api/v2/../../etc/passwd"); },
         invalid},
        {"api encoded dots", [](Transport& t, const std::string&) { t.api("/api/v2/%2e%2E/admin"); },
         invalid},
        {"api single dot", [](Transport& t, const std::string&) { t.api("/api/v2/./me"); }, invalid},
        {"api trailing dots", [](Transport& t, const std::string&) { t.api("/api/v2/sessions/.."); },
         invalid},
        {"delete collection ..",
         [](Transport& t, const std::string&) { t.api(endpoints::collection(".."), "DELETE"); }, invalid},
        {"revoke session ..",
         [](Transport& t, const std::string&) { t.api(endpoints::session(".."), "DELETE"); }, invalid},
        {"discard upload .",
         [](Transport& t, const std::string&) { t.api(endpoints::admin_upload("."), "DELETE"); }, invalid},
        {"cover path", [](Transport& t, const std::string&) { t.small_asset("/api/v2/../../x"); },
         unsupported},
        {"cover encoded", [](Transport& t, const std::string&) { t.small_asset("/api/v2/%2E%2E/%2e%2e/x"); },
         unsupported},
        {"cover on origin",
         [](Transport& t, const std::string& o) { t.small_asset(o + "/api/v2/files/../../../etc/passwd"); },
         unsupported},
        {"outside https",
         [](Transport& t, const std::string&) { t.asset_url("https://192.0.2.10/a/../b.zip"); }, unsupported},
        {"request core",
         [](Transport& t, const std::string& o) { t._open(o + "/api/v2/files/%2E%2E/x")->close(); }, invalid},
    };
    for (const Refused& c : cases) {
        try {
            c.call(*net, server.origin());
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ApiError& e) {
            // Status 0 marks an error raised on the client, with no reply from a server.
            EXPECT_EQ(e.status, 0) << c.what;
            EXPECT_STREQ(e.what(), c.message) << c.what;
        }
    }
    // The streamed text is evaluated when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(server.seen().empty()) << server.seen().front().method << " " << server.seen().front().target;
}

TEST_F(DotSegmentTest, DotsInsideNamesAndQueriesStillGo) {
    // Only whole "." and ".." segments name another place.
    net->api("/api/v2/files/a..b/.hidden");
    // The dots sit inside a query value with encoded slashes, so they are data for the server and
    // not part of the path.
    net->small_asset(endpoints::files("covers/../x.png"));
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/api/v2/files/a..b/.hidden");
    EXPECT_EQ(seen[1].target, "/api/v2/files?path=covers%2F..%2Fx.png");
}

TEST_F(DotSegmentTest, RequestCoreSendsThePathAsWritten) {
    RequestPlan plan;
    plan.url = server.origin() + "/api/v2/a/../b";
    // send() takes the plan without the dot check that _open makes in the test above, so callers
    // that build a plan themselves must check the path first. The target must arrive as
    // /api/v2/a/../b; had the core shortened it to /api/v2/b, the request would name a different
    // place from the one that was checked.
    Response::send(plan)->close();
    auto seen = server.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/api/v2/a/../b");
}

}  // namespace
}  // namespace oxle
