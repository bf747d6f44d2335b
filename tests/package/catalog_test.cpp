/*
 * Checks how a catalogue entry, given as JSON, is reduced to the facts needed on one computer.
 * System and machine names first become fixed keys, and build_for uses those keys to pick a build
 * or return null. The runtime, dependency and folder lookups then take both the entry and that
 * build, so they must also cope with a null build. Much of the checking concerns precedence: which
 * source wins, and whether an empty value counts as present or is passed over. Most tests are
 * tables of JSON text, with the input printed on failure.
 */
#include "package/catalog.hpp"

#include <gtest/gtest.h>

namespace oxle {
namespace {

Json parse(const char* text) {
    return Json::parse(text);
}

TEST(Platform, OsKeyFromSystemName) {
    // The match is exact in its outcome: a system without a key becomes "unknown" and is not
    // passed through. Lower-case "linux" gives the same key as "Linux".
    const std::pair<const char*, const char*> cases[] = {
        {"Windows", "windows"}, {"Darwin", "macos"}, {"Linux", "linux"},
        {"FreeBSD", "unknown"}, {"", "unknown"},     {"linux", "linux"},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(os_key(name), key) << name;
#ifdef __linux__
    EXPECT_EQ(CURRENT_OS, "linux");
#endif
}

TEST(Platform, ArchitectureKeyFromMachineName) {
    // Unlike system names, unfamiliar machine names are kept in lower case, as with PPC64LE to
    // ppc64le. A catalogue can therefore name a variant for a machine that has no alias here.
    const std::pair<const char*, const char*> cases[] = {
        {"aarch64", "arm64"}, {"ARM64", "arm64"}, {"AMD64", "x86_64"},  {"x64", "x86_64"},
        {"x86_64", "x86_64"}, {"i686", "i686"},   {"armv7l", "armv7l"}, {"PPC64LE", "ppc64le"},
    };
    for (const auto& [machine, key] : cases) EXPECT_EQ(architecture_key(machine), key) << machine;
    const std::string current = current_architecture();
    EXPECT_FALSE(current.empty());
    // The current architecture is already a key, so mapping it again must change nothing.
    EXPECT_EQ(architecture_key(current), current);
}

struct BuildCase {
    const char* what;
    const char* game;
    const char* os;
    // Empty in the cases whose entry has no variants, where the architecture plays no part in the
    // expected result.
    const char* architecture;
    const char* expected;  // JSON of the selected build, or "null"
};

class BuildSelection : public testing::TestWithParam<BuildCase> {};

TEST_P(BuildSelection, SelectsTheBuildForThisComputer) {
    const BuildCase& c = GetParam();
    EXPECT_EQ(build_for(parse(c.game), c.os, c.architecture), parse(c.expected)) << c.what;
}

// The two flat entries differ only in "type", so the cases using them show that the type decides
// whether legacy fields count. The dependencies and runtime are there to prove that they are not
// copied into the selected build.
constexpr const char* FLAT =
    R"({"id":"g","download":"d.zip","sha256":"ab","executable":"g.exe","dependencies":["vc"],"runtime":"17"})";
constexpr const char* FLAT_HOSTED =
    R"({"id":"g","type":"hosted","download":"d.zip","sha256":"ab","executable":"g.exe","dependencies":["vc"],"runtime":"17"})";

// A builds object settles the matter: if it lacks this system the answer is null, even for a
// hosted entry with a flat download. Only when builds is missing or not an object can the flat
// fields serve, and then for a hosted entry on Windows with a non-empty download. Within a build,
// a variants object must contain the architecture. For armv7l with only an x86_64 variant the
// result is null, although the enclosing build has its own download.
INSTANTIATE_TEST_SUITE_P(
    Cases, BuildSelection,
    testing::Values(
        BuildCase{"builds without this OS ignores the flat legacy fields",
                  R"({"id":"g","type":"hosted","download":"d.zip","builds":{"linux":{"download":"l"}}})",
                  "windows", "", "null"},
        BuildCase{"the build of this OS",
                  R"({"builds":{"linux":{"download":"l"},"windows":{"download":"w"}}})", "windows", "",
                  R"({"download":"w"})"},
        BuildCase{"flat legacy without type", FLAT, "windows", "", "null"},
        BuildCase{"flat legacy hosted on Windows keeps exactly its flat keys", FLAT_HOSTED, "windows", "",
                  R"({"download":"d.zip","executable":"g.exe","sha256":"ab"})"},
        BuildCase{"flat legacy hosted elsewhere", FLAT_HOSTED, "linux", "", "null"},
        BuildCase{"flat legacy with an empty download", R"({"type":"hosted","download":""})", "windows", "",
                  "null"},
        BuildCase{"flat legacy of another type", R"({"type":"steam","download":"d"})", "windows", "", "null"},
        BuildCase{
            "variant of the given architecture",
            R"({"builds":{"linux":{"download":"x","variants":{"x86_64":{"download":"a"},"arm64":{"download":"b"}}}}})",
            "linux", "arm64", R"({"download":"b"})"},
        BuildCase{"missing variant: no fallback to the enclosing build",
                  R"({"builds":{"linux":{"download":"x","variants":{"x86_64":{"download":"a"}}}}})", "linux",
                  "armv7l", "null"},
        BuildCase{"a variant under an unusual machine name",
                  R"({"builds":{"linux":{"variants":{"armv7l":{"download":"a"}}}}})", "linux", "armv7l",
                  R"({"download":"a"})"},
        BuildCase{"variants not an object: the build itself",
                  R"({"builds":{"linux":{"download":"x","variants":[1]}}})", "linux", "arm64",
                  R"({"download":"x","variants":[1]})"},
        BuildCase{"an empty build counts as none", R"({"builds":{"linux":{}}})", "linux", "", "null"},
        BuildCase{"a build that is not an object counts as none", R"({"builds":{"linux":"x"}})", "linux", "",
                  "null"},
        BuildCase{"builds not an object falls back to legacy",
                  R"({"type":"hosted","download":"d","builds":[]})", "windows", "", R"({"download":"d"})"},
        BuildCase{"an entry that is not an object", R"([1,2])", "windows", "", "null"}));

TEST(BuildSelection, DefaultsToThisComputersArchitecture) {
    Json game = parse(R"({"builds":{}})");
    // Indexing creates the missing objects on the way, so the entry matches whichever machine runs
    // the test. The call below leaves out both keys and must fall back to the same two values.
    game["builds"][CURRENT_OS]["variants"][current_architecture()] = {{"download", "mine"}};
    EXPECT_EQ(build_for(game), parse(R"({"download":"mine"})"));
}

// The rows show that a manifest id beats the entry's runtime, a build's runtime beats the entry's,
// the entry's beats a manifest version, and "8" is the last resort. Empty strings are passed over,
// as is a manifest runtime that is not an object. Numbers become text, so version 17 gives "17".
TEST(RuntimeIdentity, FirstTruthyInOrder) {
    const struct {
        const char* game;
        const char* manifest;
        const char* expected;
    } cases[] = {
        {R"({"runtime":"java8"})", R"({"runtime":{"id":"java17","version":17}})", "java17"},
        {R"({})", R"({"runtime":{"version":17}})", "17"},
        {R"({})", R"({})", "8"},
        {R"({"runtime":"java8"})", R"({"runtime":{"version":17}})", "java8"},
        {R"({"runtime":"java8","builds":{"linux":{"download":"d","runtime":"java21"}}})",
         R"({"runtime":{"version":17}})", "java21"},
        {R"({"runtime":""})", R"({"runtime":"not an object"})", "8"},
        {R"({"runtime":21})", R"({"runtime":{"id":""}})", "21"},
    };
    for (const auto& c : cases) {
        const Json game = parse(c.game);
        EXPECT_EQ(runtime_identity(game, parse(c.manifest), build_for(game, "linux", "x86_64")), c.expected)
            << c.game << " " << c.manifest;
    }
}

// Here presence decides, not truthiness: an empty list in the build hides the entry's "vc" and
// "dx", which lets a build state that it needs nothing. A value that is not a list, such as the
// string "vc", yields no dependencies.
TEST(DependencyList, BuildKeyWinsEvenWhenEmpty) {
    const struct {
        const char* game;
        std::vector<std::string> expected;
    } cases[] = {
        {R"({"dependencies":["vc","dx"],"builds":{"linux":{"download":"d","dependencies":[]}}})", {}},
        {R"({"dependencies":["vc","dx"],"builds":{"linux":{"download":"d"}}})", {"vc", "dx"}},
        {R"({"builds":{"linux":{"download":"d","dependencies":["a"]}}})", {"a"}},
        {R"({"builds":{}})", {}},
        {R"({"dependencies":"vc"})", {}},
    };
    for (const auto& c : cases) {
        const Json game = parse(c.game);
        EXPECT_EQ(dependencies_of(game, build_for(game, "linux")), c.expected) << c.game;
    }
}

TEST(SteamAppId, TextAndValidity) {
    const struct {
        const char* game;
        const char* id;
        bool valid;
    } cases[] = {
        {R"({"steam_app_id":"","appid":440})", "", false},
        {R"({"steam_app_id":440})", "440", true},
        {R"({"steam_app_id":"abc"})", "abc", false},
        {R"({"appid":"570"})", "570", true},
        {R"({})", "", false},
        {R"({"steam_app_id":"12a"})", "12a", false},
        {R"({"steam_app_id":-5})", "-5", false},
    };
    for (const auto& c : cases) {
        // The text is returned even when it is unusable, as with "12a" or "-5", so validity has to
        // be asked separately. The accepted values consist of digits alone.
        const std::string id = steam_app_id(parse(c.game));
        EXPECT_EQ(id, c.id) << c.game;
        EXPECT_EQ(valid_steam_app_id(id), c.valid) << c.game;
    }
}

TEST(InstallFolderName, BuildThenEntryThenId) {
    const struct {
        const char* game;
        const char* expected;
    } cases[] = {
        {R"({"id":"g","install_folder":"Entry","builds":{"linux":{"download":"d","install_folder":"Build"}}})",
         "Build"},
        {R"({"id":"g","install_folder":"Entry","builds":{"linux":{"download":"d","install_folder":""}}})",
         ""},
        {R"({"id":"g","install_folder":"Entry","builds":{"linux":{"download":"d"}}})", "Entry"},
        {R"({"id":"g"})", "g"},
    };
    for (const auto& c : cases) {
        const Json game = parse(c.game);
        EXPECT_EQ(install_folder_name(game, build_for(game, "linux")), c.expected) << c.game;
    }
}

TEST(Truthiness, FollowsTheCatalogueRules) {
    // Zero is false as a number in either form, but the string "0" is true because it is not
    // empty. Containers are judged by size and not by content, so [0] and {"a":null} are true.
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
        EXPECT_FALSE(truthy(parse(falsy)));
    for (const char* value : {"true", "1", "-1", "0.5", "\"0\"", "[0]", "{\"a\":null}"})
        EXPECT_TRUE(truthy(parse(value)));
}

}  // namespace
}  // namespace oxle
