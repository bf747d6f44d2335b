// Resolving references to URLs, and small in-memory fetches.
#include "support.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using test::TestServer;

// One reference and what a Transport built for `origin` must make of it. `refused` decides whether
// `expected` is compared with the returned URL or with the text of the ApiError.
struct AssetCase {
    std::string origin;
    std::string value;
    std::string expected;  // the URL, or the refusal message
    bool refused;
};

// Legacy URLs are rewritten to the files endpoint of `origin`: scheme, port and query are dropped,
// a doubled leading slash collapses, and the path is decoded and encoded again as a query value.
// So /downloads/My%20Game.zip becomes path=downloads%2FMy+Game.zip. Other https URLs pass
// unchanged, while plain http is accepted just for the legacy host and for API paths on the origin
// itself.
std::vector<AssetCase> asset_cases() {
    const std::string o = "http://127.0.0.1:8097";
    const std::string legacy(LEGACY_HOST);
    std::string upper = legacy;
    // The upper-case host shows that host names match whatever their case. The cast matters
    // because toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return {
        {o, "/api/v2/files?path=downloads%2Fa.zip", o + "/api/v2/files?path=downloads%2Fa.zip", false},
        {o, o + "/api/v2/files?path=covers%2Fa.png", o + "/api/v2/files?path=covers%2Fa.png", false},
        {o, "https://" + legacy + "/downloads/My%20Game.zip",
         o + "/api/v2/files?path=downloads%2FMy+Game.zip", false},
        {o, "http://" + upper + ":8080/api/runtimes.json", o + "/api/v2/files?path=api%2Fruntimes.json",
         false},
        {o, "https://" + legacy + "//covers/x%C3%A9.png?v=2", o + "/api/v2/files?path=covers%2Fx%C3%A9.png",
         false},
        {o, "https://" + legacy + "/client/version.json", o + "/api/v2/files?path=client%2Fversion.json",
         false},
        {o, "https://" + legacy + "/index.html", "Unsupported legacy server asset.", true},
        {o, "https://" + legacy + "/api/bootstrap.json.bak", "Unsupported legacy server asset.", true},
        {o, "https://192.0.2.10/pkg.zip", "https://192.0.2.10/pkg.zip", false},
        {o, "http://192.0.2.10/pkg.zip", "Unsupported download URL.", true},
        {o, "downloads/a.zip", "Unsupported download URL.", true},
        {o, "../a.zip", "Unsupported download URL.", true},
        {o, "ftp://192.0.2.10/a.zip", "Unsupported download URL.", true},
        {o, o + "/other/a.zip", "Unsupported download URL.", true},
        {"https://192.0.2.10", "https://192.0.2.10/covers/a.png", "https://192.0.2.10/covers/a.png", false},
    };
}

class AssetUrlTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AssetUrlTest, ResolvesOrRefuses) {
    const AssetCase c = asset_cases().at(GetParam());
    Transport net(c.origin);
    if (!c.refused) {
        EXPECT_EQ(net.asset_url(c.value), c.expected) << c.value;
        return;
    }
    // The message is compared as well as the type, which EXPECT_THROW alone would not do.
    try {
        std::string url = net.asset_url(c.value);
        ADD_FAILURE() << c.value << " resolved to " << url;
    } catch (const ApiError& e) {
        EXPECT_EQ(std::string(e.what()), c.expected) << c.value;
    }
}

// The upper bound is the number of rows in asset_cases(). A row added without raising it is not
// run, and with fewer rows at() throws.
INSTANTIATE_TEST_SUITE_P(References, AssetUrlTest, ::testing::Range<std::size_t>(0, 15));

class SmallAssetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The file name is the size to serve: "covers/11" yields 11 bytes of the test pattern, as
        // substr(7) skips the prefix. Paths outside covers/ get a 404.
        server.http().Get("/api/v2/files", [](const httplib::Request& req, httplib::Response& res) {
            const std::string path = req.get_param_value("path");
            if (path.rfind("covers/", 0) != 0) {
                res.status = 404;
                return;
            }
            res.set_content(test::pattern(std::stoul(path.substr(7))), "application/octet-stream");
        });
        server.start();
    }
    TestServer server;
};

TEST_F(SmallAssetTest, BoundedByItsMaximum) {
    Transport net(server.origin());
    struct Case {
        std::size_t size;
        std::size_t maximum;
        bool fits;
    };
    // The maximum is inclusive: 8388608 bytes pass under API_LIMIT and one more is refused. An
    // empty file is a valid result, not an error.
    for (const Case& c : {Case{8388608, API_LIMIT, true}, Case{8388609, API_LIMIT, false}, Case{10, 10, true},
                          Case{11, 10, false}, Case{0, 10, true}}) {
        const std::string value = "/api/v2/files?path=covers%2F" + std::to_string(c.size);
        if (c.fits) {
            EXPECT_EQ(net.small_asset(value, c.maximum), test::pattern(c.size));
            continue;
        }
        try {
            net.small_asset(value, c.maximum);
            ADD_FAILURE() << c.size << " bytes accepted under " << c.maximum;
        } catch (const ApiError& e) {
            EXPECT_STREQ(e.what(), "Resource is too large.");
        }
    }
}

TEST_F(SmallAssetTest, MissingFileUsesTheStatusMessage) {
    Transport net(server.origin());
    try {
        // This path lacks the covers/ prefix, so the handler answers 404.
        net.small_asset("/api/v2/files?path=api%2Fruntimes.json");
        ADD_FAILURE() << "missing file fetched";
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_STREQ(e.what(), "The requested item was not found.");
    }
}

}  // namespace
}  // namespace oxle
