// check_archive is a dry run of extract: the same verdict and the same
// message for every archive, and nothing written.
#include <algorithm>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <zip.h>

#include "package/extract.hpp"
#include "package/guard.hpp"
#include "support/files.hpp"
#include "zip_maker.hpp"

namespace oxle {
namespace {
namespace fs = std::filesystem;
using test::file;
using test::ZipEntry;

// Runs the check and then the extraction on one archive and destination, and compares the two
// results as text. The builders make members with one property altered, and each table case puts
// them behind a valid first member. Outcomes become strings, so one equality covers both verdict
// and message, while path listings taken around the check show whether it touched the destination.
ZipEntry with_method(std::uint16_t method) {
    ZipEntry entry = file("packed.bin", std::string(64, 'z'));
    entry.method = method;
    return entry;
}

ZipEntry encrypted() {
    ZipEntry entry = file("secret.txt", std::string(40, 's'));
    entry.more_flags = 0x0001;
    return entry;
}

// The stored checksum does not match the content, which shows only when the data is read, so the
// check cannot rest on the directory alone.
ZipEntry bad_crc() {
    ZipEntry entry = file("damaged.txt", "some content");
    entry.crc = 0x12345678;
    return entry;
}

// A case is a refusal unless it sets `accepted`; a null `prepare` leaves the destination empty.
struct DryRunCase {
    const char* what;
    std::vector<ZipEntry> entries;
    std::function<void(const fs::path&)> prepare;  // the destination as it is before both runs
    bool accepted = false;
};

std::string outcome(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "accepted";
}

// Sorted because directory iteration has no fixed order. Only paths are compared, not file
// contents.
std::vector<fs::path> listing(const fs::path& folder) {
    std::vector<fs::path> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DryRun, CheckSaysWhatExtractDoes) {
    const std::vector<DryRunCase> cases = {
        {"plain members", {file("a.txt", "a"), file("dir/b.txt", "b")}, nullptr, true},
        {"Deflate64", {with_method(9)}, nullptr},
        {"bzip2", {with_method(12)}, nullptr},
        {"LZMA", {with_method(14)}, nullptr},
        {"zstd", {with_method(93)}, nullptr},
        {"xz", {with_method(95)}, nullptr},
        {"PPMd", {with_method(98)}, nullptr},
        {"an unknown method", {with_method(77)}, nullptr},
        {"encrypted", {encrypted()}, nullptr},
        {"data failing its CRC", {bad_crc()}, nullptr},
        {"a member both file and folder", {file("a"), file("a/b")}, nullptr},
        {"a folder inside a file, folder first", {file("a/b"), file("A")}, nullptr},
        {"an empty member name", {file("")}, nullptr},
        {"a file on disk where a folder is needed",
         {file("data/x.txt")},
         [](const fs::path& d) { std::ofstream(d / "data") << "in the way"; }},
        {"a folder on disk where a file goes",
         {file("data/x.txt")},
         [](const fs::path& d) { fs::create_directories(d / "data/x.txt"); }},
    };
    for (const DryRunCase& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder folder;
        // The valid member comes first, so a refusal has to come from the case's own members or
        // the prepared destination.
        std::vector<ZipEntry> entries{file("first.txt", "written only if accepted")};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        test::write_zip(folder / "p.zip", entries);
        const fs::path destination = folder / "dest";
        fs::create_directories(destination);
        if (c.prepare) c.prepare(destination);
        const std::vector<fs::path> before = listing(destination);

        // The check must run before extract, which fills the destination in the accepted case and
        // would change what the check sees.
        const std::string checked = outcome([&] { check_archive(folder / "p.zip", destination); });
        EXPECT_EQ(listing(destination), before) << "check wrote something";
        const std::string extracted = outcome([&] { extract(folder / "p.zip", destination, nullptr); });
        EXPECT_EQ(checked, extracted);
        // Equal outcomes alone would also hold if both calls were wrong in the same way, so the
        // verdict is pinned too.
        EXPECT_EQ(extracted == "accepted", c.accepted) << extracted;
        if (c.accepted) {
            EXPECT_TRUE(fs::exists(destination / "first.txt"));
        }
    }
}

}  // namespace
}  // namespace oxle
