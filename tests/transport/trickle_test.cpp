// A server that trickles or stalls holds nothing: reads hand back what has
// arrived, a call ends at its overall deadline however steadily bytes come,
// a cancel or a stop ends a wait at once, and a small fetch never holds the
// lock a download needs. Every wait here ends at the hang deadline.
#include <future>

#include "jobs/jobs.hpp"
#include "support.hpp"
#include "support/raw_server.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test::HANG;
using test::RawConnection;
using test::RawServer;
using test::reply_head;

const std::vector<std::string> JSON_HEAD = {"Content-Type: application/json", "Connection: close"};

std::vector<std::string> with_length(std::size_t length) {
    auto out = JSON_HEAD;
    out.push_back("Content-Length: " + std::to_string(length));
    return out;
}

// Waits for `future` up to the hang deadline; whether it finished.
template <class T>
bool finished(std::future<T>& future) {
    return future.wait_for(HANG) == std::future_status::ready;
}

TEST(TrickleTest, ReadsReturnWhatHasArrived) {
    Gate first_read;
    RawServer server([&](RawConnection& c) {
        c.send(reply_head(200, with_length(10)) + "abc");
        first_read.wait();  // the rest only after the client has the first part
        c.send("defghij");
    });
    Transport net(server.origin());
    auto response = net._open(server.origin() + "/api/v2/files?path=covers%2Fa", "GET", std::nullopt, HANG);
    std::string buffer(DOWNLOAD_CHUNK, '\0');
    ASSERT_EQ(response->read(buffer.data(), buffer.size()), 3u);
    EXPECT_EQ(buffer.substr(0, 3), "abc");
    first_read.open();
    ASSERT_EQ(response->read(buffer.data(), buffer.size()), 7u);
    EXPECT_EQ(buffer.substr(0, 7), "defghij");
    EXPECT_EQ(response->read(buffer.data(), buffer.size()), 0u);
    server.stop();
}

TEST(TrickleTest, CancelIsSeenBetweenTrickledBytes) {
    RawServer server([](RawConnection& c) {
        if (c.send(reply_head(200, with_length(1000000)))) c.trickle(std::string(1000000, 'x'), 50ms);
    });
    Transport net(server.origin());
    test::TempFolder folder;
    Job job{"game", "Install · Game", [](Job&) {}};
    job.set_phase("preparing");
    auto running = std::async(std::launch::async, [&] {
        return test::message_of<Cancelled>(
            [&] { net.download("/api/v2/files?path=downloads%2Fg.zip", folder / "g.zip", job); });
    });
    ASSERT_TRUE(test::eventually([&] { return job.snapshot().downloaded >= 3; }));
    job.cancel();
    ASSERT_TRUE(finished(running)) << "the cancel was not seen";
    EXPECT_EQ(running.get(), "Cancelled by you.");
    EXPECT_FALSE(std::filesystem::exists(folder / "g.zip.part"));
    server.stop();
}

TEST(TrickleTest, CancelEndsAWaitOnASilentServer) {
    RawServer server([](RawConnection& c) {
        if (c.send(reply_head(200, with_length(100)) + "x")) c.pause(HANG);
    });
    Transport net(server.origin());
    test::TempFolder folder;
    Job job{"game", "Install · Game", [](Job&) {}};
    job.set_phase("preparing");
    auto running = std::async(std::launch::async, [&] {
        return test::message_of<Cancelled>(
            [&] { net.download("/api/v2/files?path=downloads%2Fg.zip", folder / "g.zip", job); });
    });
    ASSERT_TRUE(test::eventually([&] { return job.snapshot().downloaded == 1; }));
    job.cancel();
    ASSERT_TRUE(finished(running));
    EXPECT_EQ(running.get(), "Cancelled by you.");
    server.stop();
}

TEST(TrickleTest, SmallFetchEndsWhenItsStopIsSet) {
    RawServer server([](RawConnection& c) {
        if (c.send(reply_head(200, with_length(100)) + "x")) c.pause(HANG);
    });
    Transport net(server.origin());
    std::atomic<bool> stop{false};
    auto fetch = std::async(std::launch::async, [&] {
        return test::message_of<Cancelled>([&] {
            net.small_asset("/api/v2/files?path=api%2Fdependencies.json", API_LIMIT,
                            [&] { return stop.load(); });
        });
    });
    ASSERT_TRUE(test::eventually([&] { return server.targets().size() == 1; }));
    stop = true;
    ASSERT_TRUE(finished(fetch));
    EXPECT_EQ(fetch.get(), "Cancelled by you.");
    server.stop();
}

struct HoldCase {
    const char* what;
    std::function<void(RawConnection&)> script;
    const char* message;  // what the call fails with
};

// However a server keeps the idle time-out from firing, the call ends at its
// overall deadline.
TEST(TrickleTest, EveryCallEndsAtItsDeadline) {
    const std::vector<HoldCase> cases = {
        {"body at 20 bytes a second",
         [](RawConnection& c) {
             if (c.send(reply_head(200, with_length(100000)) + "\""))
                 c.trickle(std::string(99999, 'a'), 50ms);
         },
         "Timeout was reached"},
        {"interim replies forever",
         [](RawConnection& c) {
             for (int i = 0; i < 100000 && c.send("HTTP/1.1 100 Continue\r\n\r\n"); ++i)
                 if (!c.pause(50ms)) break;
         },
         UNREACHABLE_MESSAGE},
        {"headers a byte at a time",
         [](RawConnection& c) { c.trickle(reply_head(200, with_length(2)) + "{}", 500ms); },
         UNREACHABLE_MESSAGE},
    };
    for (const HoldCase& hold : cases) {
        RawServer server(hold.script);
        Transport net(server.origin());
        net.call_deadline = 1s;
        auto call = std::async(std::launch::async,
                               [&] { return test::message_of([&] { net.api("/api/v2/catalog"); }); });
        ASSERT_TRUE(finished(call)) << hold.what;
        EXPECT_EQ(call.get(), hold.message) << hold.what;
        server.stop();
    }
}

TEST(TrickleTest, StoppedTransportEndsItsCallsAtOnce) {
    RawServer server([](RawConnection& c) { c.pause(HANG); });
    Transport net(server.origin());
    auto call = std::async(std::launch::async,
                           [&] { return test::message_of<Cancelled>([&] { net.api("/api/v2/me"); }); });
    ASSERT_TRUE(test::eventually([&] { return server.targets().size() == 1; }));
    net.stop_requests();
    ASSERT_TRUE(finished(call));
    EXPECT_EQ(call.get(), "Cancelled by you.");
    // Stopped, nothing more is sent but the sign-out of a held session.
    EXPECT_THROW(net.api("/api/v2/me"), Cancelled);
    EXPECT_EQ(server.targets().size(), 1u);
    net.token.set("tok-1");
    auto leaving = std::async(std::launch::async, [&] { return test::message_of([&] { net.logout(); }); });
    ASSERT_TRUE(test::eventually([&] { return server.targets().size() == 2; }));
    EXPECT_EQ(server.targets().back(), "/api/v2/logout");
    server.stop();
    ASSERT_TRUE(finished(leaving));
    EXPECT_FALSE(net.token.has_value());
    server.stop();
}

TEST(TrickleTest, TricklingCoverDoesNotHoldADownload) {
    RawServer server([](RawConnection& c) {
        if (c.target().find("covers") != std::string::npos) {
            if (c.send(reply_head(200, with_length(100000)))) c.trickle(std::string(100000, 'c'), 50ms);
            return;
        }
        c.send(reply_head(200, with_length(5)) + "bytes");
    });
    Transport net(server.origin());
    net.call_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(HANG * 10);
    auto cover = std::async(std::launch::async, [&] {
        return test::message_of([&] { net.small_asset("/api/v2/files?path=covers%2Fa.jpg"); });
    });
    ASSERT_TRUE(test::eventually([&] { return server.targets().size() == 1; }));
    test::TempFolder folder;
    Job job{"game", "Install · Game", [](Job&) {}};
    job.set_phase("preparing");
    auto download = std::async(std::launch::async, [&] {
        net.download("/api/v2/files?path=downloads%2Fg.zip", folder / "g.zip", job);
        return test::read_file(folder / "g.zip");
    });
    ASSERT_TRUE(finished(download)) << "the download waited for the cover";
    EXPECT_EQ(download.get(), "bytes");
    EXPECT_EQ(cover.wait_for(0s), std::future_status::timeout) << "the cover was still coming";
    server.stop();
    ASSERT_TRUE(finished(cover));
}

}  // namespace
}  // namespace oxle
