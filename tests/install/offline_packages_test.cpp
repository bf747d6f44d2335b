// Prerequisites and runtimes on an offline transport: an item whose folder
// holds something is used as it is, a missing one fails with one sentence,
// and nothing is asked of the library server, which stands ready to answer.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "package/package_error.hpp"
#include "packages_support.hpp"
#include "state/errors.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle::test {
namespace {

struct OfflineCase {
    const char* name;
    const char* kind;
    const char* id;
    const char* file;   // made inside the item folder first; null: nothing made
    const char* error;  // null: the item folder comes back
};

class OfflinePackages : public ::testing::TestWithParam<OfflineCase> {
  protected:
    void SetUp() override {
        StateOptions options;
        options.root = dir.path() / "data";
        options.legacy = dir.path() / "v1";
        options.assets = dir.path() / "assets";
        state = std::make_unique<State>(options);
        net = std::make_unique<Transport>(server.origin());
        net->offline = true;
        packages = std::make_unique<Packages>(*net, *state, "linux");
        // Online, both manifests would call every item present ("all" of
        // nothing) or offer a package for it.
        for (const std::string kind : {"dependencies", "runtimes"})
            server.put_json(
                "api/" + kind + ".json",
                Json{{kind,
                      {{"java17", {{"package", {{"url", "x"}}}, {"detect", {{"type", "all"}}}}},
                       {"redist", {{"package", {{"url", "x"}}}, {"detect", {{"type", "all"}}}}}}}});
    }

    int requests() { return server.count("api/dependencies.json") + server.count("api/runtimes.json"); }

    TempFolder dir;
    LibraryServer server;
    std::unique_ptr<State> state;
    std::unique_ptr<Transport> net;
    std::unique_ptr<Packages> packages;
    Job job{"launch:game", "Launch · Game", {}};
};

TEST_P(OfflinePackages, UsesWhatIsThereAndFetchesNothing) {
    const OfflineCase& c = GetParam();
    const fs::path folder = packages->base(c.kind) / c.id;
    if (c.file) {
        fs::create_directories(folder);
        if (*c.file) write_file(folder / c.file, "present");
    }
    if (c.error) {
        try {
            packages->ensure(c.kind, Json(c.id), job);
            FAIL() << "expected a refusal";
        } catch (const PackageError& refused) {
            EXPECT_STREQ(refused.what(), c.error);
        }
    } else {
        EXPECT_EQ(packages->ensure(c.kind, Json(c.id), job), fs::weakly_canonical(folder));
    }
    EXPECT_EQ(requests(), 0);
    EXPECT_FALSE(fs::exists(state->root / "temp") && !fs::is_empty(state->root / "temp"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OfflinePackages,
    ::testing::Values(
        OfflineCase{"RuntimePresent", "runtimes", "java17", "bin/java", nullptr},
        OfflineCase{"RuntimeFolderEmpty", "runtimes", "java17", "",
                    "The Java runtime java17 is not installed; sign in to install it."},
        OfflineCase{"RuntimeMissing", "runtimes", "java17", nullptr,
                    "The Java runtime java17 is not installed; sign in to install it."},
        OfflineCase{"PrerequisitePresent", "dependencies", "redist", "installed.txt", nullptr},
        OfflineCase{"PrerequisiteMissing", "dependencies", "redist", nullptr,
                    "The prerequisite redist is not installed; sign in to install it."},
        // Without a manifest there are no aliases: the item is looked for under the id asked for.
        OfflineCase{"AliasNotResolved", "runtimes", "17", nullptr,
                    "The Java runtime 17 is not installed; sign in to install it."}),
    [](const ::testing::TestParamInfo<OfflineCase>& info) { return std::string(info.param.name); });

TEST_F(OfflinePackages, AnIdLeavingTheBaseIsRefusedByThePathGuard) {
    EXPECT_THROW(packages->ensure("dependencies", Json("../outside"), job), PackageError);
    EXPECT_THROW(packages->ensure("runtimes", Json(""), job), PackageError);
    EXPECT_EQ(requests(), 0);
}

TEST_F(OfflinePackages, EveryTransportCallFailsBeforeConnecting) {
    const auto offline = [](const ApiError& refused) {
        return refused.status == 0 && std::string(refused.what()) == OFFLINE_MESSAGE;
    };
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { net->api("/api/v2/catalog"); },
             [&] { net->small_asset(LibraryServer::address("api/runtimes.json")); },
             [&] { net->login("member", "secret"); },
         }) {
        try {
            call();
            ADD_FAILURE() << "a request left the offline transport";
        } catch (const ApiError& refused) {
            EXPECT_TRUE(offline(refused)) << refused.what();
        }
    }
    EXPECT_EQ(requests(), 0);
    EXPECT_NO_THROW(net->logout());  // no session: nothing to send
}

}  // namespace
}  // namespace oxle::test
