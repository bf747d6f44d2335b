/*
 * Tests inside(), which turns a root and a relative name into a resolved path or throws
 * PackageError, and case_fold(), which maps names differing in case to one string. The
 * table-driven part runs each GuardCase in a fresh temporary root and checks the returned path or
 * the exact message. The link tests build real symlinks, since the outcome depends on what is on
 * disk. Expected paths start from fs::canonical, as a temporary folder may itself be reached
 * through a link.
 */
#include "package/guard.hpp"

#include <gtest/gtest.h>

#include "support/files.hpp"

namespace oxle {
namespace {
namespace fs = std::filesystem;

struct GuardCase {
    std::string relative;
    std::string expected;  // path under the root ("" for the root), or the message
    bool refused;
};

class PathGuardCases : public testing::TestWithParam<GuardCase> {};

TEST_P(PathGuardCases, ResolvesOrRefuses) {
    const GuardCase& c = GetParam();
    test::TempFolder root;
    const fs::path resolved_root = fs::canonical(root.path());
    if (c.refused) {
        try {
            inside(root.path(), c.relative);
            // Without this line a wrongly accepted name would pass the test.
            ADD_FAILURE() << "accepted " << c.relative;
        } catch (const PackageError& error) {
            EXPECT_STREQ(error.what(), c.expected.c_str()) << c.relative;
        }
    } else {
        // Joining an empty path would append a separator, and "/r/" does not compare equal to
        // "/r".
        const fs::path expected = c.expected.empty() ? resolved_root : resolved_root / c.expected;
        EXPECT_EQ(inside(root.path(), c.relative), expected) << c.relative;
    }
}

GuardCase ok(std::string relative, std::string expected) {
    return {std::move(relative), std::move(expected), false};
}
GuardCase unsafe(std::string relative) {
    return {std::move(relative), UNSAFE_PATH, true};
}
GuardCase windows(std::string relative) {
    return {std::move(relative), UNSUPPORTED_NAME, true};
}

// The explicit length 3 keeps the NUL in "a\0b"; the bare literal would end at "a". com0, com10
// and lpt sit just beside refused names and must pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathGuardCases,
    testing::Values(unsafe("../x"), unsafe("a/../b"), unsafe(".."), unsafe("/etc/x"),
                    unsafe("\\\\server\\share\\x"), unsafe("//server/share"), unsafe("C:\\x"), unsafe("c:x"),
                    unsafe("file.txt:stream"), unsafe("https://example.org/x"),
                    unsafe(std::string("a\0b", 3)), unsafe("a\\..\\b"), windows("dir./x"), windows("name "),
                    windows("AUX"), windows("aux.txt"), windows("Lpt9.log"), windows("nul.txt"),
                    windows("Com1.log"), windows("x/CON"), windows("prn.tar.gz"), windows("..."),
                    ok("console.txt", "console.txt"), ok("com0", "com0"), ok("com10", "com10"),
                    ok("auxiliary", "auxiliary"), ok("lpt", "lpt"), ok("a\\b", "a/b"),
                    ok("a//b/./c/", "a/b/c"), ok("", ""), ok(".", ""), ok("./", ""), ok(".hidden", ".hidden"),
                    ok("dir .x", "dir .x"),
                    ok("caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac")));

TEST(PathGuard, LinksOnDiskMayNotLeadOutside) {
    test::TempFolder root, outside;
    fs::create_directories(root / "real/sub");
    fs::create_symlink(outside.path(), root / "out");
    fs::create_symlink(root / "real", root / "in");
    // A relative target is read from the folder holding the link, so this means real/sub under the
    // root.
    fs::create_symlink("real/sub", root / "relative");
    const fs::path resolved = fs::canonical(root.path());
    EXPECT_EQ(inside(root.path(), "in/sub/x"), resolved / "real/sub/x");
    EXPECT_EQ(inside(root.path(), "relative/file"), resolved / "real/sub/file");
    for (const char* escape : {"out", "out/x", "out/deeper/x"}) {
        try {
            inside(root.path(), escape);
            ADD_FAILURE() << "accepted " << escape;
        } catch (const PackageError& error) {
            EXPECT_STREQ(error.what(), OUTSIDE_ROOT);
        }
    }
}

TEST(PathGuard, RootIsResolvedThroughLinksAndNeedNotExist) {
    test::TempFolder base;
    fs::create_directories(base / "real");
    fs::create_symlink(base / "real", base / "link");
    const fs::path real = fs::canonical(base / "real");
    EXPECT_EQ(inside(base / "link", "game"), real / "game");
    // Here link resolves to real, while the missing not/yet is kept as written.
    EXPECT_EQ(inside(base / "link/not/yet", "game"), real / "not/yet/game");
    EXPECT_EQ(inside(base / "link/", ""), real);
}

TEST(CaseFold, FoldsUnicodeAndKeepsInvalidBytes) {
    EXPECT_EQ(case_fold("Game/README.TXT"), case_fold("game/readme.txt"));
    EXPECT_EQ(case_fold("\xc3\x84rger.txt"), case_fold("\xc3\xa4rger.TXT"));  // Ä and ä
    // The literal is split because a hex escape swallows following hex digits, so the e would join
    // \x9f.
    EXPECT_EQ(case_fold("Stra\xc3\x9f"
                        "e"),
              "strasse");  // full folding of ß
    // Replacing invalid bytes with one substitute character would make these two names collide.
    EXPECT_NE(case_fold("a\xff"), case_fold("a\xfe"));
    EXPECT_EQ(case_fold("A\xff"), "a\xff");
}

}  // namespace
}  // namespace oxle
