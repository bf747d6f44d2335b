/*
 * Runs extract and check_archive on archives built on the spot, then compares the destination, the
 * error message or the file modes with what is expected. Small helpers build members; others
 * produce raw deflate streams and patch finished archives, for faults that the writer's own fields
 * do not express. The refusal and limit tests expect an untouched destination, while the
 * damaged-data tests allow a partial file up to a bound. The mid-member tests run extract on a
 * second thread against a FIFO, so the reading side sets the pace. The Inflater is also driven
 * directly, once for each engine that inflate_engines() lists.
 */
#include "package/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <zip.h>

#include "jobs/jobs.hpp"
#include "package/extract_inflate.hpp"
#include "package/guard.hpp"
#include "support/files.hpp"
#include "zip_maker.hpp"

namespace oxle {
namespace {
namespace fs = std::filesystem;
using test::file;
using test::read_file;
using test::ZipEntry;

// A missing folder counts as empty, because a refusal may come before the destination is created.
bool empty_folder(const fs::path& folder) {
    return !fs::exists(folder) || fs::is_empty(folder);
}

// The umask can be read only by setting it, so a temporary value goes in and the old one is put
// back at once. The mask belongs to the whole process: a file created by another thread between
// the two calls would get the temporary one.
mode_t current_umask() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// The mode 040755 carries the Unix directory type. The name is passed on unchanged, so callers
// supply the trailing slash themselves, as in "data/".
ZipEntry directory(std::string name) {
    ZipEntry entry = file(std::move(name), "", 040755);
    return entry;
}

// Clears the flag that declares the name to be UTF-8, so its raw bytes are to be read as code page
// 437. The content "cp437" lets a test tell this member from a UTF-8 one with a similar name.
ZipEntry cp437(std::string raw_name) {
    ZipEntry entry = file(std::move(raw_name), "cp437");
    entry.utf8_flag = false;
    return entry;
}

// The entries are placed after an acceptable first.txt, and message is the exact text that extract
// must throw.
struct RefusedCase {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string message;
};

class RefusedArchives : public testing::TestWithParam<RefusedCase> {};

// Every refusal happens before the first byte is written: the good member
// placed first never appears.
TEST_P(RefusedArchives, RefusedBeforeAnythingIsWritten) {
    const RefusedCase& c = GetParam();
    test::TempFolder folder;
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
    // Checked outside the try block, so it also runs after an unexpected acceptance, where
    // ADD_FAILURE records the problem and lets the test go on.
    EXPECT_TRUE(empty_folder(destination)) << c.what;
    // check_archive refuses the same way, and creates nothing.
    EXPECT_THROW(check_archive(folder / "p.zip", folder / "other"), PackageError) << c.what;
    // A different destination from the one extract was given, so anything found here could only
    // come from check_archive.
    EXPECT_FALSE(fs::exists(folder / "other"));
}

// The octal modes carry the Unix file type in their upper digits: 012 is a link, 001 a FIFO, 014 a
// socket, 002 a character device and 006 a block device. The NUL case passes a length of 13 (8 + 1
// + 4 bytes), since a plain literal would end at the NUL. The bytes C3 84 and C3 A4 are Ä and ä in
// UTF-8, a pair that folding ASCII letters alone would not match.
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
        RefusedCase{
            "names differing in case", {file("Game/Readme.txt"), file("game/README.TXT")}, DUPLICATE_MEMBER},
        RefusedCase{"names differing in non-ASCII case",
                    {file("\xc3\x84.txt"), file("\xc3\xa4.txt")},
                    DUPLICATE_MEMBER},
        RefusedCase{"names differing by dropped components", {file("a//b"), file("a/./b")}, DUPLICATE_MEMBER},
        RefusedCase{"folder and file of one name", {directory("data/"), file("DATA")}, DUPLICATE_MEMBER},
        RefusedCase{"a repeated member", {file("x"), file("x")}, DUPLICATE_MEMBER},
        // Members are checked in order: the first fault decides the message.
        RefusedCase{
            "duplicate before an unsafe name", {file("x"), file("X"), file("../y")}, DUPLICATE_MEMBER},
        RefusedCase{"unsafe name before a duplicate", {file("../y"), file("x"), file("X")}, UNSAFE_PATH},
        RefusedCase{
            "link before a duplicate", {file("l", "", 0120777), file("x"), file("X")}, SPECIAL_MEMBER}));

// The names sit just outside the refused ones: "console.txt" and "auxiliary" merely begin like
// devices, and "com0" and "com10" fall outside the numbered range. A backslash acts as a
// separator, so "a\b" lands in folder a.
TEST(Extract, AcceptedNamesAndModes) {
    test::TempFolder folder;
    ZipEntry deflated = file("bin/deflated", std::string(300000, 'z'), 0100755);
    deflated.deflate = true;
    test::write_zip(
        folder / "p.zip",
        {directory("data/"), file("data/file.bin", "payload"), file("console.txt"), file("com0"),
         file("com10"), file("auxiliary"), file("a\\b", "backslash"), file("bin/tool", "#!", 0100755),
         file("bin/setuid", "s", 0104755), file("bin/sticky", "s", 0101777), file("plain", "0", 0),
         file("perm-only", "p", 0755), deflated, cp437("caf\x82.txt"), file("utf8/caf\xc3\xa9.txt", "utf8")});
    // Two levels that do not exist yet, so extract has to create the parents of the destination
    // too.
    const fs::path destination = folder / "dest/nested";
    // The job has an empty body and is handed straight to extract, which reports its phase through
    // it.
    Job job("key", "title", [](Job&) {});
    extract(folder / "p.zip", destination, job);
    EXPECT_EQ(job.current_phase(), "extracting");

    EXPECT_TRUE(fs::is_directory(destination / "data"));
    EXPECT_EQ(read_file(destination / "data/file.bin"), "payload");
    EXPECT_EQ(read_file(destination / "a/b"), "backslash");
    EXPECT_EQ(read_file(destination / "bin/deflated"), std::string(300000, 'z'));
    EXPECT_EQ(read_file(destination / "caf\xc3\xa9.txt"), "cp437");  // code page 437 0x82 is é
    EXPECT_EQ(read_file(destination / "utf8/caf\xc3\xa9.txt"), "utf8");
    for (const char* name : {"console.txt", "com0", "com10", "auxiliary"})
        EXPECT_TRUE(fs::exists(destination / name));

    // With a umask of 022, base is 0644 and an executable member ends up as 0755. The execute bits
    // are added after masking: under a umask of 077 the expected mode would be 0600 | 0111, which
    // is 0711.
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
        // The mask 07777 keeps the setuid, setgid and sticky bits in view, so a member that
        // brought its 04000 or 01000 bit along would fail here. A mask of 0777 would hide that.
        EXPECT_EQ(info.st_mode & 07777, m.expected) << m.name;
    }
}

// The old game.exe is longer than the new content. If the file were overwritten in place without
// being truncated, the tail of the old body would remain and the comparison would fail.
TEST(Extract, OverwritesSameNamesAndKeepsOthers) {
    test::TempFolder folder;
    const fs::path destination = folder / "dest";
    fs::create_directories(destination);
    std::ofstream(destination / "keep.txt") << "kept";
    std::ofstream(destination / "game.exe") << "a much longer old executable body";
    test::write_zip(folder / "p.zip", {file("game.exe", "new")});
    extract(folder / "p.zip", destination, nullptr);
    EXPECT_EQ(read_file(destination / "game.exe"), "new");
    EXPECT_EQ(read_file(destination / "keep.txt"), "kept");
}

// The member name holds no parent step and no absolute path, so the name alone gives no reason to
// refuse it. What leads outside is the link already on disk at saves, which has to be found by
// looking at the destination.
TEST(Extract, ExistingLinkLeadingOutsideIsRefused) {
    test::TempFolder folder, outside;
    const fs::path destination = folder / "dest";
    fs::create_directories(destination);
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
    // The source refers to this buffer without copying it, as the last argument 0 leaves ownership
    // here. The library reads it during zip_close, so the string must live until then.
    const std::string big(3 * EXTRACT_CHUNK + 5, 'q');
    zip_source_t* source = zip_source_buffer(archive, big.data(), big.size(), 0);
    const zip_int64_t index = zip_file_add(archive, "game/big.bin", source, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(index, 0);
    // Unix modes occupy the upper 16 bits of the external attributes, hence the shift. The plan
    // below must give back the same 0100755.
    zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, 0100755u << 16);
    ASSERT_GE(zip_dir_add(archive, "game/empty", ZIP_FL_ENC_UTF_8), 0);
    // The archive is written to disk only at this point, so it has to succeed before check_archive
    // can open the file.
    ASSERT_EQ(zip_close(archive), 0);

    const ArchivePlan plan = check_archive(folder / "lib.zip", folder / "dest");
    ASSERT_EQ(plan.members.size(), 2u);
    EXPECT_EQ(plan.members[0].name, "game/big.bin");
    EXPECT_EQ(plan.members[0].size, big.size());
    EXPECT_EQ(plan.members[0].mode, 0100755u);
    EXPECT_TRUE(plan.members[1].directory);
    // The folder entry adds nothing to the total, which is the size of the one file.
    EXPECT_EQ(plan.declared, big.size());
    EXPECT_FALSE(fs::exists(folder / "dest"));

    extract(folder / "lib.zip", folder / "dest", nullptr);
    EXPECT_EQ(read_file(folder / "dest/game/big.bin"), big);
    EXPECT_TRUE(fs::is_directory(folder / "dest/game/empty"));
}

struct DataCase {
    const char* what;
    ZipEntry entry;
    // Upper bound for what may be left on disk after the failure. A partial file is allowed, and
    // so is none at all.
    std::uint64_t max_written;
};

// Member data that lies about itself fails, and never writes past its declared size.
TEST(Extract, DamagedDataFailsWithinItsDeclaredSize) {
    ZipEntry bad_crc = file("crc.bin", std::string(5000, 'c'));
    bad_crc.crc = 0x12345678;
    ZipEntry bad_crc_deflated = bad_crc;
    bad_crc_deflated.deflate = true;
    // The stream inflates to four chunks but declares 1000 bytes, so writing has to stop at the
    // declaration and not at the end of the stream.
    ZipEntry longer = file("longer.bin", std::string(4 * EXTRACT_CHUNK, 'l'));
    longer.deflate = true;
    longer.declared = 1000;  // a small declaration over a big stream: the zip bomb shape
    // The reverse case: 100 real bytes under a declaration of two chunks. The bound is the real
    // data, so the gap must not be filled up to the declared size.
    ZipEntry shorter = file("shorter.bin", std::string(100, 's'));
    shorter.deflate = true;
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
        if (fs::exists(written)) {
            EXPECT_LE(fs::file_size(written), c.max_written) << c.what;
        }
    }
}

// Overlapping members (many central records over one local entry) are bounded
// by the declared sizes like any other.
TEST(Extract, OverlappingMembersAreBoundedByTheirDeclaredSizes) {
    // The members bomb1 to bomb3 carry no data of their own. Setting reuse to 0 makes their
    // central records point at the local entry of member 0.
    test::TempFolder folder;
    ZipEntry bomb = file("bomb0", std::string(8 * EXTRACT_CHUNK, '\0'));
    bomb.deflate = true;
    std::vector<ZipEntry> entries{bomb};
    for (int i = 1; i < 4; ++i) {
        ZipEntry again = file("bomb" + std::to_string(i), "");
        again.reuse = 0;
        entries.push_back(again);
    }
    test::write_zip(folder / "p.zip", entries);
    // Each of the four records counts in full although the data is stored once: 4 members of 8
    // chunks declare 32 chunks.
    EXPECT_EQ(check_archive(folder / "p.zip", folder / "dest").declared, 4 * 8 * EXTRACT_CHUNK);
    extract(folder / "p.zip", folder / "dest", nullptr);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(fs::file_size(folder / "dest" / ("bomb" + std::to_string(i))), 8 * EXTRACT_CHUNK);

    // The same records declaring less fail at the first member without writing past it.
    entries[0].declared = 10;
    test::write_zip(folder / "q.zip", entries);
    EXPECT_THROW(extract(folder / "q.zip", folder / "q", nullptr), PackageError);
    // The first member may leave up to its 10 declared bytes behind, while bomb1 must not exist,
    // which shows that extraction ended at the first failure.
    EXPECT_LE(fs::file_size(folder / "q/bomb0"), 10u);
    EXPECT_FALSE(fs::exists(folder / "q/bomb1"));
}

// For refusals that must come before any write. The message has to match exactly, and the
// destination has to be missing or empty afterwards.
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
    // One archive exactly at the limit and one a single member above it, so a comparison that is
    // off by one fails in one of the two runs.
    for (std::uint64_t count : {MAX_MEMBERS, MAX_MEMBERS + 1}) {
        const fs::path archive = folder / ("n" + std::to_string(count) + ".zip");
        {
            // The writer lives in its own block, so it is destroyed and its file closed before the
            // archive is opened for reading.
            test::ZipWriter writer(archive);
            ZipEntry entry = file("", "");
            for (std::uint64_t i = 0; i < count; ++i) {
                // The running number keeps the names unique, and the remainder spreads them over
                // 100 folders: member 205 becomes d5/f205. A repeated name would be refused as a
                // duplicate before the count could matter.
                entry.name = "d" + std::to_string(i % 100) + "/f" + std::to_string(i);
                writer.add(entry);
            }
            writer.finish();
        }
        if (count == MAX_MEMBERS) {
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
        const std::uint64_t part = 10ULL << 30;
        // Splits the total into parts of at most 10 GiB: a total of 25 GiB gives parts of 10, 10
        // and 5. The loop has no step expression because left shrinks in the body.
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
        // Both outcomes are allowed, since free space depends on the machine. A LIMITS_EXCEEDED
        // here would fail the comparison below.
        check_archive(declared_archive("exact.zip", MAX_DECLARED_BYTES), folder / "dest");
    } catch (const PackageError& error) {
        EXPECT_STREQ(error.what(), NO_SPACE);
    }
    // Sizes whose sum overflows 64 bits are over the limit too.
    ZipEntry huge = file("huge", "");
    huge.no_data = true;
    huge.deflate = true;
    // This is 2^64 - 6, so adding the second member of the same size goes past what 64 bits can
    // hold.
    huge.declared = ~0ULL - 5;
    ZipEntry again = huge;
    again.name = "again";
    test::write_zip(folder / "wrap.zip", {huge, again});
    expect_refused(folder / "wrap.zip", folder / "dest", LIMITS_EXCEEDED);
}

// Runs a command without a shell and returns its exit status: 127 if it could not be started, -1
// if it was ended by a signal. The wait makes the call synchronous, so a mount is in place when
// this returns.
int run(const std::vector<std::string>& command) {
    const pid_t child = ::fork();
    // If execvp returns, it has failed. The child then leaves through _exit, because a normal exit
    // would run the parent's exit handlers and flush its copied output buffers a second time.
    if (child == 0) {
        std::vector<char*> argv;
        // The pointers lead into the strings of command, which stay alive until the exec. The cast
        // is needed because execvp takes non-const pointers.
        for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
        // execvp finds the end of the argument list by this null pointer.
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
    // Declared after folder, so it is destroyed first and the tmpfs is unmounted before the
    // temporary folder goes. This also holds when an assertion leaves the test early.
    struct Unmount {
        fs::path path;
        ~Unmount() { run({"umount", path.string()}); }
    } unmount{mount};

    // 5 << 20 bytes is 5 MiB, which cannot fit on the 4 MiB mount. The archive itself lies outside
    // the mount, so it takes none of that space.
    ZipEntry big = file("big.bin", std::string(5 << 20, '\0'));
    big.deflate = true;  // small on disk, 5 MiB declared
    test::write_zip(folder / "p.zip", {file("first.txt"), big});
    expect_refused(folder / "p.zip", mount / "dest", NO_SPACE);
    // The same mount takes a small archive, which shows that the refusal above was about the size
    // and not about the mount.
    test::write_zip(folder / "fits.zip", {file("first.txt")});
    extract(folder / "fits.zip", mount / "dest", nullptr);
    EXPECT_TRUE(fs::exists(mount / "dest/first.txt"));
}

TEST(Extract, NotAZipArchive) {
    test::TempFolder folder;
    // Three kinds of non-archive: plain text, an empty file, and an end record signature followed
    // by 18 bytes of 0xFF. The last has the 22-byte length of a real end record, but its counts
    // and offsets match nothing in the file.
    for (const std::string& bytes : {std::string("just text, not an archive"), std::string(),
                                     std::string("PK\x05\x06", 4) + std::string(18, '\xff')}) {
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before extract runs. Opening it again also truncates what the previous round left.
        std::ofstream(folder / "p.zip", std::ios::binary) << bytes;
        try {
            extract(folder / "p.zip", folder / "dest", nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const PackageError& error) {
            EXPECT_TRUE(std::string(error.what()).starts_with("Could not read the package")) << error.what();
        }
        EXPECT_TRUE(empty_folder(folder / "dest"));
    }
}

// Content that is neither all one byte nor random, so both stored and deflated
// members carry real data through every chunk.
std::string sample(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    // The arithmetic wraps at 32 bits by definition for unsigned values, so the same size and seed
    // give the same content on every run.
    std::uint32_t state = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top four bits choose the kind of byte. Values 0 to 5 of the 16 take a noise byte
        // from bits 20 to 27, the rest take the letter that belongs to position i in the repeated
        // phrase.
        out[i] = (state >> 28) < 6 ? char(state >> 20) : "game data "[i % 10];
    }
    return out;
}

// A raw deflate stream at zlib's fastest level: large test members compress quickly.
std::string fast_deflated(const std::string& data) {
    z_stream stream{};
    // The negative window size asks for a raw stream without zlib's header and trailer, which is
    // the form ZIP members use.
    EXPECT_EQ(deflateInit2(&stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives the largest size the result can have, so a single deflate call with
    // Z_FINISH is enough and no output loop is needed.
    std::string out(deflateBound(&stream, uLong(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer down from the upper bound to the bytes really produced. Otherwise zero bytes
    // would trail the stream.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A raw deflate stream of stored blocks, which the inflater must walk block by block.
std::string stored_blocks(const std::string& data, bool final) {
    std::string out;
    std::size_t at = 0;
    // The loop runs at least once, so empty data still gives one empty block. An empty string
    // would not be a deflate stream at all.
    do {
        // The block length is a 16-bit field, so 65535 bytes is the most a stored block can hold.
        // For example, 100000 bytes become blocks of 65535 and 34465.
        const std::size_t n = std::min<std::size_t>(65535, data.size() - at);
        // With final false no block carries the end mark, so the stream stays open and a caller
        // can append a further block after good data.
        const bool last = final && at + n == data.size();
        // Bit 0 is the end mark and the next two bits, both 0, mean a stored block. The rest of
        // the byte is padding, as the length begins on a byte boundary.
        out += char(last ? 1 : 0);
        out += char(n & 0xFF);
        out += char(n >> 8);
        // The length is followed by its complement, low byte first in both. For n = 11 the four
        // bytes are 0B 00 F4 FF. An inflater rejects the block if the two do not match.
        out += char(~n & 0xFF);
        out += char((~n >> 8) & 0xFF);
        out.append(data, at, n);
        at += n;
    } while (at < data.size());
    return out;
}

// Writes a one-member archive whose member is the deflate stream `raw` as it
// stands, declaring `content`'s size and CRC-32.
void write_raw_deflated(const fs::path& archive, const std::string& name, const std::string& raw,
                        const std::string& content) {
    // The entry is written as a stored member, so raw reaches the archive unchanged. The declared
    // size and checksum are those of the inflated content, as for a real deflated member.
    ZipEntry entry = file(name, raw);
    entry.declared = content.size();
    entry.crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
    test::write_zip(archive, {entry});
    // Mark the member deflated in its local header and its central record.
    std::string bytes = read_file(archive);
    ASSERT_EQ(bytes.compare(0, 4, "PK\x03\x04"), 0);
    // The method field is at offset 8 of a local header and at offset 10 of a central record, and
    // 8 is the number for deflate. Its high byte is already 0, so changing the low byte is enough.
    bytes[8] = 8;
    // Searched from the end because the member's data could contain the same four bytes by chance.
    // With a single member, the last match is its central record.
    const std::size_t central = bytes.rfind("PK\x01\x02");
    ASSERT_NE(central, std::string::npos);
    bytes[central + 10] = 8;
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

struct SizeCase {
    std::size_t size;
    bool deflate;
};

class MemberSizes : public testing::TestWithParam<SizeCase> {};

// Sizes around the chunk size and far beyond it, stored and deflated, come out
// byte for byte, with a second member after them.
TEST_P(MemberSizes, ExtractExactly) {
    const SizeCase& c = GetParam();
    test::TempFolder folder;
    ZipEntry big = file("game/big.bin", sample(c.size, std::uint32_t(c.size)), 0100755);
    big.deflate = c.deflate;
    // A member behind the large one shows that reading continues at the right place once the large
    // one is done.
    ZipEntry after = file("game/after.txt", "after");
    after.deflate = c.deflate;
    test::write_zip(folder / "p.zip", {big, after});
    Job job("key", "title", [](Job&) {});
    extract(folder / "p.zip", folder / "dest", job);
    // Compared inside EXPECT_TRUE, so a mismatch does not print members of several chunks into the
    // log.
    EXPECT_TRUE(read_file(folder / "dest/game/big.bin") == big.data);
    EXPECT_EQ(read_file(folder / "dest/game/after.txt"), "after");
    struct stat info {};
    ASSERT_EQ(::stat((folder / "dest/game/big.bin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0111, 0111u);
}

// Covers the empty member, a single byte, one byte on either side of the chunk size, and a size
// that leaves a short last chunk of 7 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, MemberSizes,
                         testing::ValuesIn(std::vector<SizeCase>{{0, false},
                                                                 {0, true},
                                                                 {1, false},
                                                                 {1, true},
                                                                 {EXTRACT_CHUNK - 1, false},
                                                                 {EXTRACT_CHUNK, true},
                                                                 {EXTRACT_CHUNK + 1, false},
                                                                 {EXTRACT_CHUNK + 1, true},
                                                                 {9 * EXTRACT_CHUNK + 7, false},
                                                                 {9 * EXTRACT_CHUNK + 7, true}}));

// Damaged data in members large enough to be written while later data is
// still being read: each fails, within the member's declared size.
TEST(Extract, DamagedLargeMembersFail) {
    const std::size_t big = 6 * EXTRACT_CHUNK + 3;
    const std::string content = sample(big, 7);
    // Two chunks of good data. Cases that put a fault after this prefix may leave it on disk, but
    // nothing beyond it.
    const std::string head = content.substr(0, 2 * EXTRACT_CHUNK);

    ZipEntry stored_crc = file("data.bin", content);
    stored_crc.crc = 0x0BADC0DE;
    // The copy takes over the wrong checksum. Only the compression and the amount of data change.
    ZipEntry deflated_crc = stored_crc;
    deflated_crc.deflate = true;
    deflated_crc.data = content.substr(0, 3 * EXTRACT_CHUNK);  // keeps the test quick
    // The data holds six chunks and 3 bytes but declares three chunks, so at most three may be
    // written before the failure.
    ZipEntry stored_longer = file("data.bin", content);
    stored_longer.declared = 3 * EXTRACT_CHUNK;
    // Declares eight chunks where about six exist. For a stored member this contradicts the stored
    // length, so the bound for this case is 0 bytes written.
    ZipEntry stored_shorter = file("data.bin", content);
    stored_shorter.declared = 8 * EXTRACT_CHUNK;

    // The text after the prefix is the ZIP library's own wording. Damage must be reported in these
    // words whichever way the member is read.
    const std::string crc_error = "Could not read the package: CRC error.";
    const std::string data_error = "Could not read the package: Zlib error: data error.";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> write;
        std::uint64_t max_written;
        std::string message;
    } cases[] = {
        {"stored, bad CRC", [&](const fs::path& p) { test::write_zip(p, {stored_crc}); }, big, crc_error},
        {"deflated, bad CRC", [&](const fs::path& p) { test::write_zip(p, {deflated_crc}); }, big, crc_error},
        {"stored, longer than declared", [&](const fs::path& p) { test::write_zip(p, {stored_longer}); },
         3 * EXTRACT_CHUNK, "Could not read the package: data.bin is longer than it declares."},
        {"stored, shorter than declared", [&](const fs::path& p) { test::write_zip(p, {stored_shorter}); }, 0,
         "Could not read the package: Zip archive inconsistent."},
        {"deflated, invalid block after good data",
         [&](const fs::path& p) {
             // The byte 07 has the bits 1, 1, 1: the end mark and block type 3, which deflate
             // reserves as invalid. It follows two chunks of valid stored blocks.
             write_raw_deflated(p, "data.bin", stored_blocks(head, false) + "\x07", content);
         },
         head.size(), data_error},
        {"deflated, invalid first block",
         [&](const fs::path& p) {
             // The explicit length is needed because the string holds NUL bytes, and a plain
             // literal would shrink to the first byte.
             write_raw_deflated(p, "data.bin", std::string("\x07\x00\x00\x00", 4), content);
         },
         0, data_error},
        // Data that ends early fails its CRC-32 first, as the ZIP library reports it.
        {"deflated, stream cut short",
         [&](const fs::path& p) {
             // Half of the compressed stream still inflates to some leading part of the content,
             // and then the input runs out with no end mark seen.
             const std::string whole = fast_deflated(content);
             write_raw_deflated(p, "data.bin", whole.substr(0, whole.size() / 2), content);
         },
         big, crc_error},
        {"deflated, stream ends early",
         [&](const fs::path& p) { write_raw_deflated(p, "data.bin", stored_blocks(head, true), content); },
         head.size(), crc_error},
    };
    for (const Case& c : cases) {
        test::TempFolder folder;
        c.write(folder / "p.zip");
        try {
            extract(folder / "p.zip", folder / "dest", nullptr);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const PackageError& error) {
            EXPECT_EQ(error.what(), c.message) << c.what;
        }
        // A member that fails before its first write may leave no file, so only an existing file
        // is measured.
        if (fs::exists(folder / "dest/data.bin")) {
            EXPECT_LE(fs::file_size(folder / "dest/data.bin"), c.max_written) << c.what;
        }
    }
}

// Raw stored-block streams marked deflated inflate like any other.
TEST(Extract, DeflateStreamOfStoredBlocks) {
    test::TempFolder folder;
    const std::string content = sample(3 * EXTRACT_CHUNK + 11, 3);
    // The appended text lies behind the final block but still counts as member data. The inflater
    // has to stop at the end mark and leave it unread, as the checksum covers only content.
    write_raw_deflated(folder / "p.zip", "blocks.bin", stored_blocks(content, true) + "trailing bytes",
                       content);
    extract(folder / "p.zip", folder / "dest", nullptr);
    EXPECT_TRUE(read_file(folder / "dest/blocks.bin") == content);
}

// Reads what the extraction writes into a FIFO standing at the member's
// target, so the test decides how far the member gets.
class FifoTarget {
  public:
    // The FIFO has to exist before extract reaches the member. extract then opens it in place of a
    // new file, and its writes block whenever the pipe is full and nobody reads.
    FifoTarget(const fs::path& path) : path_(path) {
        fs::create_directories(path.parent_path());
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    }
    ~FifoTarget() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Opens the reading end (waiting for the writer) and reads `bytes` bytes.
    void read(std::uint64_t bytes) {
        // Opened on the first read and not in the constructor, because opening a FIFO for reading
        // waits until a writer opens it too. The constructor runs before the worker thread starts,
        // so it would hang there.
        if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
        std::vector<char> buffer(1 << 16);
        while (bytes > 0) {
            // Asks for no more than is still wanted, so the count taken from the pipe is exact. A
            // result of 0 would mean that the writer closed too early, and the assertion then ends
            // the loop.
            const ssize_t got = ::read(fd_, buffer.data(), std::min<std::uint64_t>(bytes, buffer.size()));
            ASSERT_GT(got, 0);
            bytes -= std::uint64_t(got);
            total_ += std::uint64_t(got);
        }
    }
    // Reads until the writer closes its end.
    void drain() {
        // Emptying the pipe frees a writer blocked on it, so it can get to its next checkpoint.
        // The loop ends once the writing end is closed, so returning also shows that extract
        // closed the file.
        std::vector<char> buffer(1 << 16);
        ssize_t got;
        while ((got = ::read(fd_, buffer.data(), buffer.size())) > 0) total_ += std::uint64_t(got);
    }
    void close() {
        ::close(fd_);
        // Keeps the destructor from closing the same descriptor again, when its number might
        // already belong to another file.
        fd_ = -1;
    }
    std::uint64_t total() const { return total_; }

  private:
    fs::path path_;
    int fd_ = -1;
    // Changed only by the test's own thread, which does the reading, so it needs no lock.
    std::uint64_t total_ = 0;
};

// The parameter selects the member's form: true for deflated, false for stored.
class MidMember : public testing::TestWithParam<bool> {};

// An archive of big.bin (stored or deflated) followed by later.txt.
void write_big_member(const fs::path& archive, const std::string& content, bool deflate) {
    const std::string body = deflate ? fast_deflated(content) : content;
    ZipEntry big = file("big.bin", body);
    big.declared = content.size();
    big.crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(content.data()), uInt(content.size())));
    test::write_zip(archive, {big, file("later.txt")});
    if (!deflate) return;
    std::string bytes = read_file(archive);
    // Both forms are first written as stored members, and the method fields are patched
    // afterwards.
    bytes[8] = 8;  // big.bin's local header, then its central record
    // The search starts behind the 30-byte local header, the 7 letters of the name and the body,
    // so a chance match inside the compressed data is passed over. The first match after that is
    // big.bin's central record, as it was added first.
    bytes[bytes.find("PK\x01\x02", 30 + 7 + body.size()) + 10] = 8;
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// A cancel that arrives while a large member is being written stops it at the
// next checkpoint: the call fails with Cancelled, the file is closed, and the
// rest of the member is never written.
TEST_P(MidMember, CancelStopsTheMember) {
    test::TempFolder folder;
    const std::uint64_t declared = 32 * EXTRACT_CHUNK;
    write_big_member(folder / "p.zip", sample(declared, 5), GetParam());
    // Has to be built before the worker starts. Otherwise extract could create an ordinary file at
    // this path.
    FifoTarget target(folder / "dest/big.bin");
    Job job("key", "title", [](Job&) {});
    // An exception that left the thread's function would end the whole program, so it is carried
    // over here. It is read after the join, which makes the worker's write visible without a lock.
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            extract(folder / "p.zip", folder / "dest", job);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // Once two chunks have arrived the member is certainly being written, so the cancel falls in
    // the middle of it and not before it.
    target.read(2 * EXTRACT_CHUNK);
    job.cancel();
    // Must come before the join. The worker may be blocked on a full pipe, and joining first would
    // leave both threads waiting for each other.
    target.drain();
    worker.join();
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), Cancelled);
    // Some data may already be in the pipe or on its way when the cancel arrives, so the bound is
    // half the member, 16 of 32 chunks, and not the two chunks read.
    EXPECT_LT(target.total(), declared / 2);
    EXPECT_FALSE(fs::exists(folder / "dest/later.txt"));
}

// A write that fails while the member is being written fails the extraction
// with the system's error.
TEST_P(MidMember, WriteFailureStopsTheMember) {
    test::TempFolder folder;
    const std::uint64_t declared = 32 * EXTRACT_CHUNK;
    write_big_member(folder / "p.zip", sample(declared, 6), GetParam());
    FifoTarget target(folder / "dest/big.bin");
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. While
    // it is ignored, the write returns an error that extract can report. The old handler comes
    // back when the test ends, after the worker has been joined.
    struct IgnorePipe {
        void (*old)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnorePipe() { std::signal(SIGPIPE, old); }
    } ignore_pipe;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            extract(folder / "p.zip", folder / "dest", nullptr);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    target.read(EXTRACT_CHUNK);
    target.close();  // the next write meets a closed pipe
    worker.join();
    ASSERT_TRUE(failure);
    try {
        std::rethrow_exception(failure);
    } catch (const fs::filesystem_error& error) {
        // The original system error has to survive in the exception's code. A PackageError, which
        // would blame the archive, ends up in the other handler and fails the test.
        EXPECT_EQ(error.code(), std::errc::broken_pipe);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected failure: " << error.what();
    }
    EXPECT_FALSE(fs::exists(folder / "dest/later.txt"));
}

INSTANTIATE_TEST_SUITE_P(StoredAndDeflated, MidMember, testing::Bool());

// Inflates `raw` with input given `in_piece` bytes and output taken `out_piece`
// bytes at a time; stops when the stream ends or no progress is possible.
std::string inflate_in_pieces(Inflater& inflater, const std::string& raw, std::size_t in_piece,
                              std::size_t out_piece) {
    // Clears whatever the previous stream left behind, finished or failed, so one inflater can
    // serve many streams.
    inflater.reset();
    std::string out;
    std::vector<char> buffer(out_piece);
    std::size_t at = 0;
    while (!inflater.finished()) {
        // New input is given only when the last piece is used up. With pieces of 2 and a stream of
        // 5 bytes, the inflater gets 2, 2 and 1. The pointer leads into raw, which outlives the
        // loop.
        if (inflater.pending() == 0 && at < raw.size()) {
            const std::size_t n = std::min(in_piece, raw.size() - at);
            inflater.input(raw.data() + at, n);
            at += n;
        }
        // Measured after the new piece is given and before the call, so the comparison below tells
        // whether the call consumed anything.
        const std::size_t pending = inflater.pending();
        const std::size_t n = inflater.inflate(buffer.data(), buffer.size());
        out.append(buffer.data(), n);
        // All four conditions are needed. A call may consume input without giving output, or give
        // output without consuming input, and both are progress. Without this exit, a stream that
        // was cut short would loop forever.
        if (n == 0 && inflater.pending() == pending && !inflater.finished() && at == raw.size()) break;
    }
    return out;
}

class InflaterEngines : public testing::TestWithParam<InflateEngine> {};

// Every engine gives the same bytes however its input and output are cut,
// stops at the end of the stream with trailing bytes left over, and can be
// reused for the next stream.
TEST_P(InflaterEngines, StreamsInAnyPieces) {
    Inflater inflater(GetParam());
    const std::string content = sample(200000, 11);
    const std::string raw = fast_deflated(content) + "trailing";
    // The pairs cover everything in one call, single bytes of input, single bytes of output, small
    // sizes that line up with nothing, and an output buffer larger than the whole content.
    const struct {
        std::size_t in, out;
    } pieces[] = {{raw.size(), content.size() + 10}, {1, 65536}, {4096, 1}, {7, 13}, {65536, 256 << 10}};
    for (const auto& p : pieces) {
        EXPECT_TRUE(inflate_in_pieces(inflater, raw, p.in, p.out) == content) << p.in << "/" << p.out;
        EXPECT_TRUE(inflater.finished());
    }
    // 200000 bytes make four stored blocks, and pieces of 1000 bytes cut across them, so a block
    // has to be resumed over several calls.
    const std::string blocks = stored_blocks(content, true);
    EXPECT_TRUE(inflate_in_pieces(inflater, blocks, 1000, 3000) == content);
    // Even empty content is a real stream with an end mark, so the inflater must report it as
    // finished and not merely as out of input.
    EXPECT_TRUE(inflate_in_pieces(inflater, fast_deflated(""), 10, 10).empty());
    EXPECT_TRUE(inflater.finished());
}

TEST_P(InflaterEngines, DamagedStreams) {
    Inflater inflater(GetParam());
    const std::string content = sample(100000, 12);
    // An invalid block type, first and after good data.
    for (const std::string& raw :
         {std::string("\x07\x00\x00\x00", 4), stored_blocks(content, false) + "\x07"}) {
        try {
            inflate_in_pieces(inflater, raw, 4096, 4096);
            ADD_FAILURE() << "accepted";
        } catch (const PackageError& error) {
            EXPECT_STREQ(error.what(), "Could not read the package: Zlib error: data error.");
        }
    }
    // A stream cut short is not finished and gives no more than its input holds.
    const std::string whole = fast_deflated(content);
    // Running out of input is not an error at this level: the call returns what could be inflated,
    // and finished() stays false. It is up to the caller to tell a cut stream from a complete one.
    const std::string cut = inflate_in_pieces(inflater, whole.substr(0, whole.size() / 2), 4096, 4096);
    EXPECT_FALSE(inflater.finished());
    EXPECT_LT(cut.size(), content.size());
    EXPECT_TRUE(content.starts_with(cut));
    // A fixed-code block whose first symbol copies from before the start of the output.
    try {
        // The low bits of 03 give the end mark and block type 1, fixed codes. The next seven bits
        // read 0000001, symbol 257, a copy of 3 bytes, and the five zero bits after them give
        // distance 1. Nothing has been output yet, so there is no byte to copy from.
        inflate_in_pieces(inflater, std::string("\x03\x02\x00\x00", 4), 64, 64);
        ADD_FAILURE() << "accepted";
    } catch (const PackageError& error) {
        EXPECT_STREQ(error.what(), "Could not read the package: Zlib error: data error.");
    }
}

// The function supplies readable test names in place of numbers. It tells isal from everything
// else, so a further engine needs a name of its own here, as test names must be unique.
INSTANTIATE_TEST_SUITE_P(Engines, InflaterEngines, testing::ValuesIn(inflate_engines()),
                         [](const testing::TestParamInfo<InflateEngine>& info) {
                             return info.param == InflateEngine::isal ? std::string("isal")
                                                                      : std::string("zlib");
                         });

// A large member behind more members than the classic end record can count:
// its data is found through the ZIP64 directory, read in several windows.
TEST(Extract, LargeMemberAfterManyMembers) {
    test::TempFolder folder;
    const std::string content = sample(3 * EXTRACT_CHUNK + 1, 13);
    {
        test::ZipWriter writer(folder / "p.zip");
        ZipEntry entry = file("", "");
        // 70000 members and the large one exceed the 65535 that a 16-bit count can hold. The long
        // names make the directory itself large as well.
        for (int i = 0; i < 70000; ++i) {
            entry.name = "d" + std::to_string(i % 100) + "/a-rather-long-member-name-" + std::to_string(i);
            writer.add(entry);
        }
        writer.add(file("last/big.bin", content));
        writer.finish();
    }
    extract(folder / "p.zip", folder / "dest", nullptr);
    // A wrong offset for the last member would give other bytes, so the full comparison also
    // covers the walk through the directory.
    EXPECT_TRUE(read_file(folder / "dest/last/big.bin") == content);
    EXPECT_TRUE(fs::exists(folder / "dest/d99/a-rather-long-member-name-69999"));
}

TEST(Extract, CancelledJobStopsBeforeTheFirstMember) {
    test::TempFolder folder;
    test::write_zip(folder / "p.zip", {file("a"), file("b")});
    Job job("key", "title", [](Job&) {});
    // Cancelled before extract is called, so the very first checkpoint has to notice it. The
    // archive is valid, which leaves the cancel as the only reason to stop.
    job.cancel();
    EXPECT_THROW(extract(folder / "p.zip", folder / "dest", job), Cancelled);
    EXPECT_TRUE(empty_folder(folder / "dest"));
}

}  // namespace
}  // namespace oxle
