// Which central directory counts: archives with a second directory in their
// comment, whole archives kept in a comment, and member counts that wrapped.
#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include "package/extract.hpp"
#include "package/guard.hpp"
#include "support/files.hpp"
#include "zip_maker.hpp"

namespace oxle {
namespace {
namespace fs = std::filesystem;
using test::file;
using test::ZipEntry;
using test::ZipWriter;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string pattern(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = char((i * 131 + seed * 7 + (i >> 12)) & 0xFF);
    return out;
}

// Writes `entries` and, in the end record's comment, a second directory that
// lists `decoy` (records of the same file) with its own end record.
void write_with_decoy(
    const fs::path& path, const std::vector<ZipEntry>& entries,
    const std::function<std::vector<ZipWriter::Record>(std::vector<ZipWriter::Record>)>& decoy) {
    ZipWriter writer(path);
    for (const ZipEntry& entry : entries) writer.add(entry);
    const std::uint64_t comment_at =
        writer.offset() + ZipWriter::directory(writer.records(), writer.offset()).size();
    writer.finish(ZipWriter::directory(decoy(writer.records()), comment_at));
}

std::string refusal(const fs::path& archive, const fs::path& destination) {
    try {
        extract(archive, destination, nullptr);
    } catch (const PackageError& error) {
        return error.what();
    }
    return "accepted";
}

// The ZIP library reads the first directory; a decoy in the comment that
// hides the NUL byte of a name changes nothing.
TEST(ArchiveDirectory, DecoyInTheCommentDoesNotHideANulByte) {
    test::TempFolder folder;
    const std::string evil("a.txt\0evil", 10);
    write_with_decoy(folder / "p.zip", {file("first.txt"), file(evil, "payload")}, [](auto records) {
        for (auto& record : records)
            std::replace(record.entry_name.begin(), record.entry_name.end(), '\0', ' ');
        return records;
    });
    // The library itself opens the archive and sees the real (spaced) name.
    int code = 0;
    zip_t* archive = zip_open((folder / "p.zip").c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(archive, nullptr);
    EXPECT_STREQ(zip_get_name(archive, 1, ZIP_FL_ENC_RAW), "a.txt evil");
    zip_discard(archive);

    EXPECT_EQ(refusal(folder / "p.zip", folder / "dest"), UNSAFE_PATH);
    EXPECT_FALSE(fs::exists(folder / "dest/first.txt"));
    EXPECT_FALSE(fs::exists(folder / "dest/a.txt evil"));
    EXPECT_THROW(check_archive(folder / "p.zip", folder / "dest"), PackageError);
}

// A member above the size read with positioned reads: the decoy points at a
// second local header of the same name inside another member, whose bytes
// differ. What is written is what the ZIP library lists.
TEST(ArchiveDirectory, LargeMemberIsReadWhereTheLibraryReadsIt) {
    test::TempFolder folder;
    const std::string real = pattern(3 * EXTRACT_CHUNK + 5, 1), other = pattern(real.size(), 2);
    const std::uint32_t crc =
        std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(real.data()), uInt(real.size())));
    const std::string inner = ZipWriter::local_header("big.bin", crc, real.size());
    write_with_decoy(folder / "p.zip", {file("big.bin", real), file("cargo.bin", inner + other)},
                     [&](auto records) {
                         // cargo.bin's data starts after its 30-byte header and name.
                         records[0].offset = records[1].offset + 30 + records[1].entry_name.size();
                         return records;
                     });
    extract(folder / "p.zip", folder / "dest", nullptr);
    EXPECT_TRUE(read_file(folder / "dest/big.bin") == real);
    EXPECT_TRUE(read_file(folder / "dest/cargo.bin") == inner + other);
}

// An archive kept whole inside another's comment: the outer one is read.
TEST(ArchiveDirectory, ArchiveInsideTheCommentKeepsOpening) {
    test::TempFolder folder;
    test::write_zip(folder / "inner.zip", {file("inner.txt", "inside")});
    {
        ZipWriter writer(folder / "p.zip");
        writer.add(file("outer.txt", "outside"));
        writer.add(file("big.bin", pattern(2 * EXTRACT_CHUNK + 3, 3)));
        writer.finish(read_file(folder / "inner.zip"));
    }
    const ArchivePlan plan = check_archive(folder / "p.zip", folder / "dest");
    ASSERT_EQ(plan.members.size(), 2u);
    EXPECT_EQ(plan.members[0].name, "outer.txt");
    extract(folder / "p.zip", folder / "dest", nullptr);
    EXPECT_EQ(read_file(folder / "dest/outer.txt"), "outside");
    EXPECT_TRUE(read_file(folder / "dest/big.bin") == pattern(2 * EXTRACT_CHUNK + 3, 3));
    EXPECT_FALSE(fs::exists(folder / "dest/inner.txt"));
}

// Writers that let the 16-bit member count wrap instead of writing ZIP64
// records: the directory is counted by walking it.
TEST(ArchiveDirectory, WrappedMemberCounts) {
    test::TempFolder folder;
    const std::string big = pattern(2 * EXTRACT_CHUNK + 9, 4);
    for (const std::uint64_t count : {65536u, 70000u, 133000u}) {
        SCOPED_TRACE(count);
        const fs::path archive = folder / ("n" + std::to_string(count) + ".zip");
        {
            ZipWriter writer(archive);
            writer.zip64_end = false;
            ZipEntry entry = file("", "");
            for (std::uint64_t i = 0; i + 1 < count; ++i) {
                entry.name = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
                writer.add(entry);
            }
            writer.add(file("last/big.bin", big));  // read through the walked directory
            writer.finish();
        }
        if (count == 70000) {
            extract(archive, folder / "dest", nullptr);
            EXPECT_TRUE(read_file(folder / "dest/last/big.bin") == big);
            EXPECT_TRUE(fs::exists(folder / "dest/d98/f69998"));
        } else {
            const ArchivePlan plan = check_archive(archive, folder / "other");
            EXPECT_EQ(plan.members.size(), count);
            EXPECT_EQ(plan.members.back().name, "last/big.bin");
        }
    }
}

}  // namespace
}  // namespace oxle
