// Catalogue entry rules: which ids, addresses, paths and hashes members can
// use, and how a problem names its entry and field.
#include "package/entry_rules.hpp"

#include <gtest/gtest.h>

#include "package/package_error.hpp"

namespace oxle {
namespace {

// Runs tables of ids, addresses and whole catalogue entries through the rule functions and looks
// for a fragment of the expected problem text, with an empty expectation meaning accepted. Single
// texts are tested first, then entries built from valid defaults with one field changed, which
// also pins the reported field. The last tests cover the optional text limits and a whole
// catalogue, where duplicates, order and the cap on problems matter.
const std::string HASH(64, 'a');

// The expected part is searched for inside the problem, so a case fixes which rule answers without
// fixing the full wording.
struct TextCase {
    std::string value;
    std::string problem_part;  // "" when accepted
};

class GameIds : public testing::TestWithParam<TextCase> {};

// Two functions must agree on each id: one returns a text naming the broken rule, the other
// throws. The thrown message is the same UNSAFE_GAME_ID whichever rule was broken, so only the
// returned text tells the cases apart.
TEST_P(GameIds, AcceptOneSafeName) {
    const TextCase& c = GetParam();
    const std::string problem = game_id_problem(c.value);
    if (c.problem_part.empty()) {
        EXPECT_EQ(problem, "") << c.value;
        EXPECT_NO_THROW(require_safe_game_id(c.value));
    } else {
        EXPECT_NE(problem.find(c.problem_part), std::string::npos) << c.value << ": " << problem;
        try {
            require_safe_game_id(c.value);
            ADD_FAILURE() << "accepted " << c.value;
        } catch (const PackageError& e) {
            EXPECT_STREQ(e.what(), UNSAFE_GAME_ID);
        }
    }
}

// The length limit counts bytes: 128 pass and 129 do not. The id with a NUL is built with an
// explicit length of 3, since a plain literal would end at "a". Reserved Windows names are refused
// even with an extension, as in "COM1.txt", while "console" merely starts like one and passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, GameIds,
    testing::Values(TextCase{"alpha", ""}, TextCase{"Alpha_2.0-beta", ""},
                    TextCase{std::string(128, 'x'), ""}, TextCase{"jeu-\xc3\xa9t\xc3\xa9", ""},
                    TextCase{"~", ""}, TextCase{"console", ""}, TextCase{"", "empty"},
                    TextCase{std::string(129, 'x'), "128 bytes"}, TextCase{"a\nb", "control"},
                    TextCase{"a\tb", "control"}, TextCase{std::string("a\0b", 3), "control"},
                    TextCase{"a\x7f", "control"}, TextCase{"~/x", "separator"}, TextCase{"a\\b", "separator"},
                    TextCase{"/etc", "separator"}, TextCase{"..", "Unsafe package path."},
                    TextCase{".", "name"}, TextCase{"c:x", "Unsafe package path."},
                    TextCase{"game.", "Unsupported Windows package filename."},
                    TextCase{"game ", "Unsupported Windows package filename."},
                    TextCase{"aux", "Unsupported Windows package filename."},
                    TextCase{"COM1.txt", "Unsupported Windows package filename."}));

class Addresses : public testing::TestWithParam<TextCase> {};

TEST_P(Addresses, AcceptWhatTheClientFetches) {
    const TextCase& c = GetParam();
    const std::string problem = address_problem(c.value);
    if (c.problem_part.empty())
        EXPECT_EQ(problem, "") << c.value;
    else
        EXPECT_NE(problem.find(c.problem_part), std::string::npos) << c.value << ": " << problem;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Addresses,
    testing::Values(
        TextCase{"/api/v2/files?path=downloads%2Fwindows%2FGame.zip", ""},
        TextCase{"/api/v2/files?path=covers%2FMy+Game.png", ""},
        TextCase{"/api/v2/files?x=1&path=downloads/a.zip", ""},
        TextCase{"https://cdn.example.org/pkg.zip", ""}, TextCase{"https://cdn.example.org", ""},
        TextCase{"http://127.0.0.1:8080/api/v2/files?path=downloads%2Fa.zip", ""},
        TextCase{"downloads/windows/Game.zip", "library path"},
        TextCase{"ftp://example.org/a.zip", "library path"}, TextCase{"file:///etc/passwd", "no host"},
        TextCase{"http://example.org/a.zip", "Plain http"}, TextCase{"https://", "no host"},
        TextCase{"/api/v2/../../etc/passwd", "segment"}, TextCase{"/api/v2/%2e%2e/x", "segment"},
        TextCase{"/api/v2/./files", "segment"}, TextCase{"https://cdn.example.org/a/../b.zip", "segment"},
        TextCase{"/api/v2/files", "needs its path"}, TextCase{"/api/v2/files?path=", "names no file"},
        TextCase{"/api/v2/files?path=..%2Fsecret", "Unsafe package path."},
        TextCase{"/api/v2/files?path=%2Fetc%2Fpasswd", "Unsafe package path."},
        TextCase{"/api/v2/files?path=downloads%2Faux.zip", "Unsupported Windows"},
        TextCase{"/api/v2/files?path=a b", "blank"}, TextCase{"/api/v2/files?path=a\nb", "control"},
        TextCase{"", "empty"}));

// `field` is the dotted route from the entry's root to the bad value, such as
// "builds.macos.variants.arm64.download".
struct EntryCase {
    const char* name;
    Json entry;
    std::string field;  // "" when accepted
    std::string message_part;
};

class Entries : public testing::TestWithParam<EntryCase> {};

// The position 4 is arbitrary; it is passed in only to see that it comes back unchanged in the
// problem.
TEST_P(Entries, NameTheFieldMembersCannotUse) {
    const EntryCase& c = GetParam();
    const std::vector<EntryProblem> problems = entry_problems(c.entry, 4);
    if (c.field.empty()) {
        // The streamed text is evaluated only when the expectation fails, so front() is never
        // called on an empty list.
        EXPECT_TRUE(problems.empty()) << c.name << ": " << problem_text(problems.front());
        return;
    }
    // Must be an ASSERT, because the lines below index the first problem. Exactly one is expected,
    // so a single flaw may not be reported twice.
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_EQ(problems[0].position, 4u);
    EXPECT_EQ(problems[0].field, c.field) << c.name;
    EXPECT_NE(problems[0].message.find(c.message_part), std::string::npos)
        << c.name << ": " << problems[0].message;
}

// Keys in `extra` replace or join the valid defaults, so game({{"id", 5}}) still has a good name
// and type. The merge is one level deep: a nested object is replaced whole.
Json game(Json extra = Json::object()) {
    Json g{{"id", "alpha"}, {"name", "Alpha"}, {"type", "hosted"}};
    for (auto& [key, value] : extra.items()) g[key] = value;
    return g;
}

// A valid build with the same one-level merge as game(), so the only flaw in a case is the one
// `extra` brings.
Json build(Json extra = Json::object()) {
    Json b{{"download", "/api/v2/files?path=downloads%2Fa.zip"}, {"sha256", HASH}, {"archive_type", "zip"}};
    for (auto& [key, value] : extra.items()) b[key] = value;
    return b;
}

// Accepted cases mark the edges of the rules: an upper-case hash, a null size and an empty cover
// all pass. Sizes must be whole and not negative, so 1.5, -1 and "10 MB" are refused. In the flat
// legacy case the build's fields sit on the entry itself, so the field is plain "sha256" with no
// "builds" prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, Entries,
    testing::Values(
        EntryCase{"plain", game(), "", ""},
        EntryCase{"full build", game({{"builds", {{"windows", build({{"executable", "bin/Game.exe"}})}}}}),
                  "", ""},
        EntryCase{"upper-case hash",
                  game({{"builds", {{"linux", build({{"sha256", std::string(64, 'F')}})}}}}), "", ""},
        EntryCase{"steam entry without builds", game({{"type", "steam"}, {"steam_app_id", 440}}), "", ""},
        EntryCase{"no id", Json{{"name", "x"}}, "id", "no id"},
        EntryCase{"id a number", game({{"id", 5}}), "id", "text"},
        EntryCase{"id with a separator", game({{"id", "~/x"}}), "id", "separator"},
        EntryCase{"short hash", game({{"builds", {{"linux", build({{"sha256", std::string(63, 'a')}})}}}}),
                  "builds.linux.sha256", "64 hexadecimal"},
        EntryCase{"hash not hex", game({{"builds", {{"linux", build({{"sha256", std::string(64, 'g')}})}}}}),
                  "builds.linux.sha256", "64 hexadecimal"},
        EntryCase{"hash a number", game({{"builds", {{"linux", build({{"sha256", 12}})}}}}),
                  "builds.linux.sha256", "64 hexadecimal"},
        EntryCase{"download outside the API",
                  game({{"builds", {{"windows", build({{"download", "/api/v2/../../etc/passwd"}})}}}}),
                  "builds.windows.download", "segment"},
        EntryCase{
            "variant download",
            game({{"builds",
                   {{"macos", {{"variants", {{"arm64", build({{"download", "downloads/a.zip"}})}}}}}}}}),
            "builds.macos.variants.arm64.download", "library path"},
        EntryCase{"executable outside",
                  game({{"builds", {{"windows", build({{"executable", "../evil.exe"}})}}}}),
                  "builds.windows.executable", "Unsafe package path."},
        EntryCase{"install folder is the root",
                  game({{"builds", {{"windows", build({{"install_folder", "."}})}}}}),
                  "builds.windows.install_folder", "folder of its own"},
        EntryCase{"entry install folder", game({{"install_folder", "C:\\Games"}}), "install_folder",
                  "Unsafe"},
        EntryCase{"raw file name", game({{"builds", {{"windows", build({{"download_filename", "nul"}})}}}}),
                  "builds.windows.download_filename", "Unsupported Windows"},
        EntryCase{"cover", game({{"cover", "http://example.org/c.png"}}), "cover", "Plain http"},
        EntryCase{"empty cover means none", game({{"cover", ""}}), "", ""},
        EntryCase{
            "sizes in bytes",
            game({{"builds", {{"linux", build({{"download_bytes", 10}, {"installed_bytes", nullptr}})}}}}),
            "", ""},
        EntryCase{"size as text", game({{"builds", {{"linux", build({{"size", "10 MB"}})}}}}),
                  "builds.linux.size", "whole number"},
        EntryCase{"negative size", game({{"builds", {{"linux", build({{"installed_bytes", -1}})}}}}),
                  "builds.linux.installed_bytes", "whole number"},
        EntryCase{"fractional size", game({{"builds", {{"linux", build({{"download_bytes", 1.5}})}}}}),
                  "builds.linux.download_bytes", "whole number"},
        EntryCase{"flat legacy hash",
                  game({{"download", "/api/v2/files?path=downloads%2Fa.zip"}, {"sha256", "x"}}), "sha256",
                  "64 hexadecimal"},
        EntryCase{"long description passes without the editors' limits",
                  game({{"description", std::string(MAX_DESCRIPTION_CHARACTERS + 1, 'd')}}), "", ""}));

// The third argument of entry_problems turns the text limits on; without it the same long texts
// pass.
TEST(EntryLimits, EditorsHoldTextsToWhatMembersScreensShow) {
    // Characters, not bytes: 200 two-byte letters are within the name's limit.
    std::string name;
    // Each pass adds one letter of two bytes, so the name ends at 200 characters but 400 bytes,
    // and a limit counted in bytes would refuse it.
    for (std::size_t i = 0; i < MAX_NAME_CHARACTERS; ++i) name += "\xc3\xa9";
    EXPECT_EQ(character_count(name), MAX_NAME_CHARACTERS);
    EXPECT_TRUE(entry_problems(game({{"name", name}}), 0, true).empty());
    // One more letter makes 201 characters, the first length refused.
    const auto over = entry_problems(game({{"name", name + "e"}}), 0, true);
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].field, "name");
    EXPECT_NE(over[0].message.find("200 characters"), std::string::npos) << over[0].message;
    const auto description =
        entry_problems(game({{"description", std::string(MAX_DESCRIPTION_CHARACTERS + 1, 'd')}}), 0, true);
    ASSERT_EQ(description.size(), 1u);
    EXPECT_EQ(description[0].field, "description");
    // Only the second category is too long, yet the problem names the list as a whole, without an
    // index.
    const auto category =
        entry_problems(game({{"categories", Json::array({"Puzzle", std::string(201, 'c')})}}), 0, true);
    ASSERT_EQ(category.size(), 1u);
    EXPECT_EQ(category[0].field, "categories");
    EXPECT_TRUE(entry_problems(game({{"categories", Json::array({std::string(201, 'c')})}}), 0).empty());
}

TEST(CatalogueProblems, ListEveryEntryInOrderWithDuplicatesAndStopAtTheCap) {
    // Position 0 is clean, 1 has a cover that is no usable address, 2 repeats the id "alpha" from
    // 0, and 3 has a line break in its id.
    Json games = Json::array(
        {game(), game({{"id", "beta"}, {"cover", "covers/b.png"}}), game(), game({{"id", "bad\nid"}})});
    const auto problems = catalogue_problems(games);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].position, 1u);
    EXPECT_EQ(problems[0].field, "cover");
    // The later entry is blamed for a duplicate; the first holder of the id gets no problem.
    EXPECT_EQ(problems[1].position, 2u);
    EXPECT_EQ(problems[1].message, "Another entry already uses this id.");
    EXPECT_EQ(problems[2].position, 3u);
    // Positions count from 0 but the text counts from 1, so position 3 reads "Entry 4". The line
    // break in the id is shown as "?", which keeps the text on one line.
    EXPECT_EQ(problem_text(problems[2]), "Entry 4 (\"bad?id\"), id: The id holds a control character.");
    // The first 24 characters end right after "cover:", leaving the wording of the message open.
    EXPECT_EQ(problem_text(problems[0]).substr(0, 24), "Entry 2 (\"beta\"), cover:");

    Json many = Json::array();
    // An empty id is a problem in each of the 50 entries, far more than the cap of 7 passed below.
    for (int i = 0; i < 50; ++i) many.push_back(Json{{"id", ""}});
    EXPECT_EQ(catalogue_problems(many, false, 7).size(), 7u);
    // A catalogue that is an object instead of an array yields no problems here and does not
    // throw.
    EXPECT_TRUE(catalogue_problems(Json::object()).empty());
}

}  // namespace
}  // namespace oxle
