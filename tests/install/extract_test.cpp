/*
 * Checks unpacking against archives written for the purpose, both well-formed and malformed. A
 * typical test writes entries into a ZIP in a temporary folder, calls extract or check_archive on
 * it, and then inspects the exception and the destination. Names, member types and limits are
 * judged on the whole archive before the first write, so those refusals must leave the destination
 * missing or empty. Damaged member data shows up while it is being written, so there the tests
 * bound the size of what may be left behind. Most extractions pass nullptr for the job; two pass a
 * real one, to check its phase and its cancellation.
 */
#include "install/extract.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <zip.h>

#include "install/guard.hpp"
#include "jobs/jobs.hpp"
#include "temp_folder.hpp"
#include "zip_maker.hpp"

namespace oxle {
namespace {
namespace fs = std::filesystem;
using test::file;
using test::ZipEntry;

// Reads in binary so that the bytes stay as they are. A file that cannot be opened gives an empty
// string, which then fails the comparison with the expected content.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Accepts a missing folder as well, since a refusal may come before the destination is created.
bool empty_folder(const fs::path& folder) { return !fs::exists(folder) || fs::is_empty(folder); }

mode_t current_umask() {
    // The mask can be read only by setting it, so a temporary value goes in and the old one is put
    // back at once.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

ZipEntry directory(std::string name) {
    // The mode has the directory type bit (040000) as well as the permissions 0755, and there is
    // no content.
    ZipEntry entry = file(std::move(name), "", 040755);
    return entry;
}

ZipEntry cp437(std::string raw_name) {
    ZipEntry entry = file(std::move(raw_name), "cp437");
    // Without the flag the name's bytes are to be read as code page 437 and not as UTF-8.
    entry.utf8_flag = false;
    return entry;
}

struct RefusedCase {
    const char* what;
    // The offending entries. Where the conflict is between two names, both are listed, since
    // either would be accepted alone.
    std::vector<ZipEntry> entries;
    std::string message;
};

class RefusedArchives : public testing::TestWithParam<RefusedCase> {};

// Every refusal happens before the first byte is written: the good member
// placed first never appears.
TEST_P(RefusedArchives, RefusedBeforeAnythingIsWritten) {
    const RefusedCase& c = GetParam();
    test::TempFolder folder;
    // Placed first so that an extractor which checked members one at a time while writing would
    // leave this file behind and be caught.
    std::vector<ZipEntry> entries{file("first.txt", "written only if accepted")};
    entries.insert(entries.end(), c.entries.begin(), c.entries.end());
    test::write_zip(folder / "p.zip", entries);
    const fs::path destination = folder / "dest";
    try {
        extract(folder / "p.zip", destination, nullptr);
        ADD_FAILURE() << c.what << ": accepted";
    } catch (const PackageError& error) {
        EXPECT_EQ(error.what(), c.message) << c.what;
    }
    EXPECT_TRUE(empty_folder(destination)) << c.what;
    // check_archive refuses the same way, and creates nothing.
    EXPECT_THROW(check_archive(folder / "p.zip", folder / "other"), PackageError) << c.what;
    EXPECT_FALSE(fs::exists(folder / "other"));
}

// The NUL case passes a length of 13 so that the bytes after the zero stay in the name. The
// duplicate cases compare names after normalising: "a//b" and "a/./b" both come to a/b, and
// "data/" collides with "DATA" although one is a folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedArchives,
    testing::Values(
        RefusedCase{"parent component", {file("../x")}, UNSAFE_PATH},
        RefusedCase{"parent in the middle", {file("a/../b")}, UNSAFE_PATH},
        RefusedCase{"absolute", {file("/etc/x")}, UNSAFE_PATH},
        RefusedCase{"UNC", {file("\\\\server\\share\\x")}, UNSAFE_PATH},
        RefusedCase{"drive", {file("C:\\x")}, UNSAFE_PATH},
        RefusedCase{"drive-relative", {file("c:x")}, UNSAFE_PATH},
        RefusedCase{"NUL in the raw name", {file(std::string("evil.txt\0.exe", 13))}, UNSAFE_PATH},
        RefusedCase{"trailing dot", {file("dir./x")}, UNSUPPORTED_NAME},
        RefusedCase{"trailing space", {file("name ")}, UNSUPPORTED_NAME},
        RefusedCase{"device", {file("AUX")}, UNSUPPORTED_NAME},
        RefusedCase{"device with extension", {file("aux.txt")}, UNSUPPORTED_NAME},
        RefusedCase{"numbered device", {file("logs/Lpt9.log")}, UNSUPPORTED_NAME},
        RefusedCase{"symbolic link", {file("link", "/etc/passwd", 0120777)}, SPECIAL_MEMBER},
        RefusedCase{"FIFO", {file("fifo", "", 0010644)}, SPECIAL_MEMBER},
        RefusedCase{"socket", {file("socket", "", 0140755)}, SPECIAL_MEMBER},
        RefusedCase{"character device", {file("tty", "", 0020666)}, SPECIAL_MEMBER},
        RefusedCase{"block device", {file("disk", "", 0060660)}, SPECIAL_MEMBER},
        RefusedCase{"names differing in case", {file("Game/Readme.txt"), file("game/README.TXT")}, DUPLICATE_MEMBER},
        RefusedCase{"names differing in non-ASCII case", {file("\xc3\x84.txt"), file("\xc3\xa4.txt")},
                    DUPLICATE_MEMBER},
        RefusedCase{"names differing by dropped components", {file("a//b"), file("a/./b")}, DUPLICATE_MEMBER},
        RefusedCase{"folder and file of one name", {directory("data/"), file("DATA")}, DUPLICATE_MEMBER},
        RefusedCase{"a repeated member", {file("x"), file("x")}, DUPLICATE_MEMBER}));

TEST(Extract, AcceptedNamesAndModes) {
    test::TempFolder folder;
    ZipEntry deflated = file("bin/deflated", std::string(300000, 'z'), 0100755);
    deflated.deflate = true;
    // Holds names close to refused ones: "com0", "com10", "console.txt" and "auxiliary" are not
    // device names and must be accepted. The backslash in "a\b" is a separator, so that member has
    // to arrive as b inside the folder a.
    test::write_zip(folder / "p.zip",
                    {directory("data/"), file("data/file.bin", "payload"), file("console.txt"), file("com0"),
                     file("com10"), file("auxiliary"), file("a\\b", "backslash"), file("bin/tool", "#!", 0100755),
                     file("bin/setuid", "s", 0104755), file("bin/sticky", "s", 0101777), file("plain", "0", 0),
                     file("perm-only", "p", 0755), deflated, cp437("caf\x82.txt"),
                     file("utf8/caf\xc3\xa9.txt", "utf8")});
    // Neither level exists yet, so extraction has to create the parent folders too.
    const fs::path destination = folder / "dest/nested";
    // The job is never queued and its action does nothing; it is there to receive the phase that
    // extraction reports.
    Job job("key", "title", [](Job&) {});
    extract(folder / "p.zip", destination, job);
    EXPECT_EQ(job.current_phase(), "extracting");

    EXPECT_TRUE(fs::is_directory(destination / "data"));
    EXPECT_EQ(read_file(destination / "data/file.bin"), "payload");
    EXPECT_EQ(read_file(destination / "a/b"), "backslash");
    EXPECT_EQ(read_file(destination / "bin/deflated"), std::string(300000, 'z'));
    EXPECT_EQ(read_file(destination / "caf\xc3\xa9.txt"), "cp437");  // code page 437 0x82 is é
    EXPECT_EQ(read_file(destination / "utf8/caf\xc3\xa9.txt"), "utf8");
    for (const char* name : {"console.txt", "com0", "com10", "auxiliary"}) EXPECT_TRUE(fs::exists(destination / name));

    // With a umask of 022 this is 0644, and a member with an execute bit is expected as 0644 |
    // 0111 = 0755. The member stored with mode 0 still gets 0644, so an archive cannot make its
    // files unreadable.
    const mode_t base = 0666 & ~current_umask();
    const struct {
        const char* name;
        mode_t expected;
    } modes[] = {
        {"bin/tool", base | 0111}, {"bin/setuid", base | 0111}, {"bin/sticky", base | 0111},
        {"plain", base},           {"perm-only", base | 0111},  {"data/file.bin", base},
    };
    for (const auto& m : modes) {
        struct stat info {};
        ASSERT_EQ(::stat((destination / m.name).c_str(), &info), 0) << m.name;
        // The mask 07777 takes in the setuid, setgid and sticky bits, so the modes 04755 and 01777
        // from the archive fail here unless those bits were dropped.
        EXPECT_EQ(info.st_mode & 07777, m.expected) << m.name;
    }
}

TEST(Extract, OverwritesSameNamesAndKeepsOthers) {
    test::TempFolder folder;
    const fs::path destination = folder / "dest";
    fs::create_directories(destination);
    std::ofstream(destination / "keep.txt") << "kept";
    // Longer than its replacement, so writing over it without truncating would leave the old tail
    // after "new".
    std::ofstream(destination / "game.exe") << "a much longer old executable body";
    test::write_zip(folder / "p.zip", {file("game.exe", "new")});
    extract(folder / "p.zip", destination, nullptr);
    EXPECT_EQ(read_file(destination / "game.exe"), "new");
    EXPECT_EQ(read_file(destination / "keep.txt"), "kept");
}

TEST(Extract, ExistingLinkLeadingOutsideIsRefused) {
    test::TempFolder folder, outside;
    const fs::path destination = folder / "dest";
    fs::create_directories(destination);
    // The member's name is harmless by itself; it is the link already on disk that leads out of
    // the destination. The names in the archive alone therefore cannot decide this case.
    fs::create_symlink(outside.path(), destination / "saves");
    test::write_zip(folder / "p.zip", {file("saves/evil.txt")});
    try {
        extract(folder / "p.zip", destination, nullptr);
        FAIL();
    } catch (const PackageError& error) {
        EXPECT_STREQ(error.what(), OUTSIDE_ROOT);
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

// Lists the names the ZIP library's own writer stores, to show that its
// archives (deflated members, data descriptors off) extract unchanged.
TEST(Extract, ArchivesFromTheZipLibrary) {
    test::TempFolder folder;
    int error = 0;
    zip_t* archive = zip_open((folder / "lib.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    // Three full chunks and five more bytes, so the copy loop has to handle repeated full reads
    // and a short last one.
    const std::string big(3 * EXTRACT_CHUNK + 5, 'q');
    // The 0 leaves the buffer owned by the test. libzip reads it when the archive is closed, so it
    // has to stay alive until zip_close returns.
    zip_source_t* source = zip_source_buffer(archive, big.data(), big.size(), 0);
    const zip_int64_t index = zip_file_add(archive, "game/big.bin", source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // Unix modes are kept in the upper 16 bits of the external attributes, hence the shift; the
    // plan below must give back 0100755.
    zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
    ASSERT_GE(zip_dir_add(archive, "game/empty", ZIP_FL_ENC_UTF_8), 0);
    ASSERT_EQ(zip_close(archive), 0);

    const ArchivePlan plan = check_archive(folder / "lib.zip", folder / "dest");
    ASSERT_EQ(plan.members.size(), 2u);
    EXPECT_EQ(plan.members[0].name, "game/big.bin");
    EXPECT_EQ(plan.members[0].size, big.size());
    EXPECT_EQ(plan.members[0].mode, 0100755u);
    EXPECT_TRUE(plan.members[1].directory);
    // The folder adds nothing, so the total is the size of the one file.
    EXPECT_EQ(plan.declared, big.size());
    EXPECT_FALSE(fs::exists(folder / "dest"));

    extract(folder / "lib.zip", folder / "dest", nullptr);
    EXPECT_EQ(read_file(folder / "dest/game/big.bin"), big);
    EXPECT_TRUE(fs::is_directory(folder / "dest/game/empty"));
}

struct DataCase {
    const char* what;
    ZipEntry entry;
    // The most bytes that may be on disk after the failure: the smaller of the declared size and
    // the real data.
    std::uint64_t max_written;
};

// Member data that lies about itself fails, and never writes past its declared size.
TEST(Extract, DamagedDataFailsWithinItsDeclaredSize) {
    ZipEntry bad_crc = file("crc.bin", std::string(5000, 'c'));
    // A wrong checksum can be noticed only after the data has been read, so up to all 5000 bytes
    // may have been written by then.
    bad_crc.crc = 0x12345678;
    ZipEntry bad_crc_deflated = bad_crc;
    bad_crc_deflated.deflate = true;
    ZipEntry longer = file("longer.bin", std::string(4 * EXTRACT_CHUNK, 'l'));
    longer.deflate = true;
    longer.declared = 1000;  // a small declaration over a big stream: the zip bomb shape
    ZipEntry shorter = file("shorter.bin", std::string(100, 's'));
    shorter.deflate = true;
    // Declares two chunks while the stream ends after 100 bytes, so extraction has to notice the
    // early end.
    shorter.declared = 2 * EXTRACT_CHUNK;
    const DataCase cases[] = {
        {"bad CRC", bad_crc, 5000},
        {"bad CRC, deflated", bad_crc_deflated, 5000},
        {"more data than declared", longer, 1000},
        {"less data than declared", shorter, 100},
    };
    for (const DataCase& c : cases) {
        test::TempFolder folder;
        test::write_zip(folder / "p.zip", {c.entry});
        EXPECT_THROW(extract(folder / "p.zip", folder / "dest", nullptr), PackageError) << c.what;
        const fs::path written = folder / "dest" / c.entry.name;
        // Whether a partial file remains is left open; if there is one, it must keep within the
        // bound.
        if (fs::exists(written)) {
            EXPECT_LE(fs::file_size(written), c.max_written) << c.what;
        }
    }
}

// Overlapping members (many central records over one local entry) are bounded
// by the declared sizes like any other.
TEST(Extract, OverlappingMembersAreBoundedByTheirDeclaredSizes) {
    test::TempFolder folder;
    ZipEntry bomb = file("bomb0", std::string(8 * EXTRACT_CHUNK, '\0'));
    bomb.deflate = true;
    std::vector<ZipEntry> entries{bomb};
    for (int i = 1; i < 4; ++i) {
        ZipEntry again = file("bomb" + std::to_string(i), "");
        // Points this record at the data of entry 0, so four members share one stored stream.
        again.reuse = 0;
        entries.push_back(again);
    }
    test::write_zip(folder / "p.zip", entries);
    // Shared data counts once for each member: four times eight chunks, although the archive
    // stores a single compressed stream.
    EXPECT_EQ(check_archive(folder / "p.zip", folder / "dest").declared, 4 * 8 * EXTRACT_CHUNK);
    extract(folder / "p.zip", folder / "dest", nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(fs::file_size(folder / "dest" / ("bomb" + std::to_string(i))), 8 * EXTRACT_CHUNK);

    // The same records declaring less fail at the first member without writing past it.
    entries[0].declared = 10;
    test::write_zip(folder / "q.zip", entries);
    EXPECT_THROW(extract(folder / "q.zip", folder / "q", nullptr), PackageError);
    EXPECT_LE(fs::file_size(folder / "q/bomb0"), 10u);
    // The failure ends the whole extraction, so the second member is never started.
    EXPECT_FALSE(fs::exists(folder / "q/bomb1"));
}

// Expects exactly this message and an untouched destination. Callers use it again on the same
// folder, which works because a refusal leaves nothing there.
void expect_refused(const fs::path& archive, const fs::path& destination, const std::string& message) {
    try {
        extract(archive, destination, nullptr);
        ADD_FAILURE() << "accepted";
    } catch (const PackageError& error) {
        EXPECT_EQ(error.what(), message);
    }
    EXPECT_TRUE(empty_folder(destination));
}

TEST(ExtractLimits, MemberCount) {
    test::TempFolder folder;
    // Tries both sides of the limit: the exact count is accepted and one more is refused.
    for (std::uint64_t count : {MAX_MEMBERS, MAX_MEMBERS + 1}) {
        const fs::path archive = folder / ("n" + std::to_string(count) + ".zip");
        {
            test::ZipWriter writer(archive);
            ZipEntry entry = file("", "");
            for (std::uint64_t i = 0; i < count; ++i) {
                // Spreads the members over 100 folders under distinct names, for example "d5/f205"
                // for i = 205, so that the duplicate check cannot refuse them first.
                entry.name = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
                writer.add(entry);
            }
            writer.finish();
        }
        if (count == MAX_MEMBERS) {
            // The accepted archive is only planned, which avoids writing that many files.
            EXPECT_EQ(check_archive(archive, folder / "dest").members.size(), MAX_MEMBERS);
        } else {
            expect_refused(archive, folder / "dest", LIMITS_EXCEEDED);
        }
    }
}

TEST(ExtractLimits, DeclaredTotal) {
    test::TempFolder folder;
    // Declared sizes with no data behind them: the limit is checked before any is read.
    auto declared_archive = [&](const std::string& name, std::uint64_t total) {
        std::vector<ZipEntry> entries;
        // Splits the total into parts of 10 GiB. One byte over the 100 GiB limit gives ten full
        // parts and an eleventh of one byte, and the min keeps the remainder from going below
        // zero.
        const std::uint64_t part = 10ULL << 30;
        for (std::uint64_t left = total; left > 0;) {
            ZipEntry entry = file("part" + std::to_string(entries.size()), "");
            entry.deflate = true;
            entry.no_data = true;
            entry.declared = std::min(left, part);
            left -= *entry.declared;
            entries.push_back(entry);
        }
        test::write_zip(folder / name, entries);
        return folder / name;
    };
    expect_refused(declared_archive("over.zip", MAX_DECLARED_BYTES + 1), folder / "dest", LIMITS_EXCEEDED);
    // Exactly the limit passes the limit check; it then meets the free-space check
    // unless this file system has 100 GiB free.
    try {
        check_archive(declared_archive("exact.zip", MAX_DECLARED_BYTES), folder / "dest");
    } catch (const PackageError& error) {
        EXPECT_STREQ(error.what(), NO_SPACE);
    }
    // Sizes whose sum overflows 64 bits are over the limit too.
    ZipEntry huge = file("huge", "");
    huge.no_data = true;
    huge.deflate = true;
    // This is 2^64 - 6. Two of them come to 2^65 - 12, more than a 64-bit total can hold.
    huge.declared = ~0ULL - 5;
    ZipEntry again = huge;
    again.name = "again";
    test::write_zip(folder / "wrap.zip", {huge, again});
    expect_refused(folder / "wrap.zip", folder / "dest", LIMITS_EXCEEDED);
}

// Runs a command and returns its exit code, or -1 if it was ended by a signal. A command that
// cannot be executed gives 127, the shell's convention. The child leaves through _exit so that it
// does not run the test process's exit handlers.
int run(const std::vector<std::string>& command) {
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        // execvp finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ExtractLimits, DeclaredTotalAboveFreeSpace) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    test::TempFolder folder;
    const fs::path mount = folder / "small";
    fs::create_directories(mount);
    if (run({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", mount.string()}) != 0)
        GTEST_SKIP() << "this system does not allow mounting a tmpfs here";
    // Unmounts however the test ends. It is declared after the temporary folder and so destroyed
    // before it, which frees the mount point before the folder is removed.
    struct Unmount {
        fs::path path;
        ~Unmount() { run({"umount", path.string()}); }
    } unmount{mount};

    // 5 MiB of zeros against a 4 MiB file system. The archive lies outside the mount, so the
    // refusal depends on the declared size and not on the room the archive takes.
    ZipEntry big = file("big.bin", std::string(5 << 20, '\0'));
    big.deflate = true;  // small on disk, 5 MiB declared
    test::write_zip(folder / "p.zip", {file("first.txt"), big});
    expect_refused(folder / "p.zip", mount / "dest", NO_SPACE);
    test::write_zip(folder / "fits.zip", {file("first.txt")});
    // The same mount accepts a small package, so the refusal above came from the size and not from
    // the file system.
    extract(folder / "fits.zip", mount / "dest", nullptr);
    EXPECT_TRUE(fs::exists(mount / "dest/first.txt"));
}

TEST(Extract, NotAZipArchive) {
    test::TempFolder folder;
    // Plain text, an empty file, and an end-of-archive signature with 18 further bytes. The last
    // has the 22 bytes of the smallest end record, but its fields are filled with 0xff.
    for (const std::string& bytes : {std::string("just text, not an archive"), std::string(),
                                     std::string("PK\x05\x06", 4) + std::string(18, '\xff')}) {
        std::ofstream(folder / "p.zip", std::ios::binary) << bytes;
        try {
            extract(folder / "p.zip", folder / "dest", nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const PackageError& error) {
            // Compares the start of the message alone, since the three inputs may fail for
            // different reasons.
            EXPECT_TRUE(std::string(error.what()).starts_with("Could not read the package")) << error.what();
        }
        EXPECT_TRUE(empty_folder(folder / "dest"));
    }
}

TEST(Extract, CancelledJobStopsBeforeTheFirstMember) {
    test::TempFolder folder;
    test::write_zip(folder / "p.zip", {file("a"), file("b")});
    Job job("key", "title", [](Job&) {});
    // Cancelled before extraction begins, so the request must be noticed before the first member
    // is written. It has to surface as Cancelled, which keeps it apart from a faulty package.
    job.cancel();
    EXPECT_THROW(extract(folder / "p.zip", folder / "dest", job), Cancelled);
    EXPECT_TRUE(empty_folder(folder / "dest"));
}

}  // namespace
}  // namespace oxle
