// A server that holds a manifest back does not hold the job: a cancel ends
// the wait at once, so neither the queue nor an exit waits on the server.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "state/errors.hpp"
#include "state/state.hpp"
#include "support/files.hpp"
#include "support/raw_server.hpp"
#include "support/waiting.hpp"
#include "transport/transport.hpp"

namespace oxle::test {
namespace {

TEST(HeldManifest, CancelEndsTheFetch) {
    RawServer server([](RawConnection& c) {
        if (c.send(reply_head(200, {"Content-Type: application/json", "Content-Length: 1000"}) + "{"))
            c.pause(HANG);
    });
    TempFolder dir;
    StateOptions options;
    options.root = dir.path() / "data";
    options.legacy = dir.path() / "v1";
    options.assets = dir.path() / "assets";
    State state(options);
    Transport net(server.origin());
    Packages packages(net, state, "linux");
    Job job{"install:game", "Install · Game", {}};
    auto ensuring = std::async(std::launch::async, [&] {
        return message_of<Cancelled>([&] { packages.ensure("runtimes", Json("java17"), job); });
    });
    ASSERT_TRUE(eventually([&] { return server.targets().size() == 1; }));
    job.cancel();
    ASSERT_EQ(ensuring.wait_for(HANG), std::future_status::ready) << "the cancel was not seen";
    EXPECT_EQ(ensuring.get(), "Cancelled by you.");
    server.stop();
}

}  // namespace
}  // namespace oxle::test
