// Replies whose body disagrees with their Content-Length fail, through every
// road a body takes (a JSON call, a small fetch, a download), and nothing is
// kept of them; replies that agree, or declare nothing, are read whole.
#include "jobs/jobs.hpp"
#include "support.hpp"
#include "support/raw_server.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using test::RawConnection;
using test::RawServer;
using test::reply_head;

// One raw reply and whether it must be accepted. `what` labels failures, and
// DownloadKeepsTheOldFile also picks a case by how it begins.
struct LengthCase {
    const char* what;
    std::string declared;  // the Content-Length sent, "" for none
    std::string body;      // what is sent before the connection closes
    bool accepted;
};

const std::string JSON_BODY = R"({"name": "a game", "padding": ")" + std::string(200, 'x') + "\"}";

// The body is 233 bytes long. "cut short" sends 116 of them under a declared 233, and "longer than
// declared" announces 213 but sends the full 233. The body without a length is complete when the
// connection closes.
std::vector<LengthCase> length_cases() {
    const std::string full = JSON_BODY;
    return {
        {"exact", std::to_string(full.size()), full, true},
        {"no length, ends at close", "", full, true},
        {"cut short", std::to_string(full.size()), full.substr(0, full.size() / 2), false},
        {"nothing of it", std::to_string(full.size()), "", false},
        {"one byte short", std::to_string(full.size()), full.substr(0, full.size() - 1), false},
        {"longer than declared", std::to_string(full.size() - 20), full, false},
    };
}

class BodyLengthTest : public ::testing::TestWithParam<std::size_t> {
  protected:
    void SetUp() override {
        // Chosen before the server starts, as its handler reads `c` for each connection.
        c = length_cases().at(GetParam());
        server = std::make_unique<RawServer>([this](RawConnection& connection) {
            std::vector<std::string> headers = {"Content-Type: application/json", "Connection: close"};
            // An empty `declared` leaves the header out altogether, which is not the same as
            // declaring 0.
            if (!c.declared.empty()) headers.push_back("Content-Length: " + c.declared);
            // One write, so a longer body arrives with the head.
            connection.send(reply_head(200, headers) + c.body);
        });
        net = std::make_unique<Transport>(server->origin());
    }
    // Members are destroyed in reverse order: the Transport first, then the server, and last the
    // case that the server's handler reads.
    LengthCase c;
    std::unique_ptr<RawServer> server;
    std::unique_ptr<Transport> net;
};

TEST_P(BodyLengthTest, JsonCall) {
    if (c.accepted) {
        auto reply = net->api("/api/v2/catalog");
        ASSERT_TRUE(reply) << c.what;
        // Reading a field shows that the whole text was parsed, as the closing brace is the last
        // byte sent.
        EXPECT_EQ((*reply)["name"], "a game") << c.what;
    } else {
        // The type is the broad runtime_error because the cases need not fail in the same way.
        EXPECT_THROW(net->api("/api/v2/catalog"), std::runtime_error) << c.what;
    }
}

TEST_P(BodyLengthTest, SmallFetch) {
    if (c.accepted) {
        EXPECT_EQ(net->small_asset("/api/v2/files?path=covers%2Fa.jpg"), JSON_BODY) << c.what;
    } else {
        EXPECT_THROW(net->small_asset("/api/v2/files?path=covers%2Fa.jpg"), std::runtime_error) << c.what;
    }
}

TEST_P(BodyLengthTest, DownloadKeepsTheOldFile) {
    test::TempFolder folder;
    const auto destination = folder.path() / "game.zip";
    test::write_file(destination, "old");
    Job job{"game", "Install · Game", [](Job&) {}};
    job.set_phase("preparing");
    // Stays empty when the download returns, so the checks below can tell success from failure
    // without a second flag.
    std::string failure;
    try {
        net->download("/api/v2/files?path=downloads%2Fgame.zip", destination, job);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Holds for both outcomes: success renames the partial file and failure removes it.
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "game.zip.part")) << c.what;
    const std::string kept = test::read_file(destination);
    if (c.accepted) {
        EXPECT_EQ(failure, "") << c.what;
        EXPECT_EQ(kept, JSON_BODY) << c.what;
    } else {
        EXPECT_NE(failure, "") << c.what;
        EXPECT_EQ(kept, "old") << c.what;
    }
    // The exact text is required just for "cut short"; the other refused cases need no more than
    // some message.
    if (std::string(c.what).rfind("cut", 0) == 0) {
        EXPECT_EQ(failure, "Download ended before the declared file size was received.");
    }
}

// The range is taken from the table, so a new row runs in all three tests without a change here.
INSTANTIATE_TEST_SUITE_P(Replies, BodyLengthTest, ::testing::Range<std::size_t>(0, length_cases().size()));

}  // namespace
}  // namespace oxle
