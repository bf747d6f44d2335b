// oxle-world run as a real process on files the tests write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>

#include "minecraft/world_data.hpp"
#include "support/files.hpp"
#include "world_fixtures.hpp"

namespace oxle {
namespace {

namespace fs = std::filesystem;

// The code stays -1 unless the process exits by itself, so a crash cannot pass for an exit code
// the tests expect.
struct ToolRun {
    int code = -1;
    std::string out;
    std::string err;
};

Buffer read_bytes(const fs::path& path) {
    const std::string s = test::read_file(path);
    return Buffer(s.begin(), s.end());
}

void write_bytes(const fs::path& path, const Buffer& data) {
    // The length is passed explicitly because the data contains zero bytes, at which a plain C
    // string would end.
    test::write_file(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and the exact file listings hold.
class WorldTool : public ::testing::Test {
  protected:
    // Forks, points the child's output and error at two files, replaces the child with the tool,
    // then waits and reads the files back. Output goes to files and not pipes, so the child cannot
    // block on a full pipe while the parent waits.
    ToolRun run(const std::vector<std::string>& args) {
        const fs::path out = dir / ".stdout", err = dir / ".stderr";
        const std::string tool = OXLE_WORLD_TOOL;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // _exit skips the exit handlers and the stdio buffers inherited from the test process,
            // which would otherwise run or be flushed twice. Code 127 matches none of the codes
            // the tests expect, so a failed launch shows up as a failure.
            if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr))
                ::_exit(127);
            // execv wants the program name first and a null pointer last. The pointers refer to
            // strings owned by tool and args, which live until the call replaces the process.
            std::vector<char*> argv{const_cast<char*>(tool.c_str())};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(tool.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ToolRun r;
        // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is reported as
        // -1.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = test::read_file(out);
        r.err = test::read_file(err);
        // The captures lie in the same folder as the test's files, so they must be gone before
        // files() lists it.
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    // Sorted because directory iteration has no fixed order. Hidden names are included, so a
    // temporary file left behind by the tool would also be noticed.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Must stay above dir: members are initialised in declaration order, and dir is taken from
    // temp.
    test::TempFolder temp;
    const fs::path dir = temp.path();
};

TEST_F(WorldTool, UsageErrorsExitWithTwo) {
    const ToolRun help = run({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: oxle-world"), std::string::npos);
    // The list runs from no command at all, through an unknown one and wrong argument counts, to
    // an empty new name. The last has the right number of arguments but still counts as a usage
    // error, with code 2 and not 1.
    const std::vector<std::vector<std::string>> bad = {{},
                                                       {"frobnicate"},
                                                       {"dump"},
                                                       {"dump", "a", "b"},
                                                       {"rename", "level.dat"},
                                                       {"region-normalise", "in"},
                                                       {"rename", "level.dat", ""}};
    for (const auto& args : bad) {
        const ToolRun r = run(args);
        // The label avoids args[0] for the first case, where the vector is empty.
        EXPECT_EQ(r.code, 2) << (args.empty() ? "(none)" : args[0]);
        EXPECT_NE(r.err.find("Usage: oxle-world"), std::string::npos);
    }
}

TEST_F(WorldTool, DumpShowsATree) {
    test::LevelFixture level;
    write_bytes(dir / "level.dat", deflate_gzip(level.bytes()));
    const ToolRun r = run({"dump", (dir / "level.dat").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    // Each line is searched with its newline, so nothing may follow the expected text. The leading
    // spaces require at least that much indentation. A long array is cut after eight values, while
    // the four ints appear in full.
    for (const char* line :
         {"compound \"\" {1 member}\n", "  compound \"Data\" {15 members}\n",
          "    string \"LevelName\": \"Tutorial Island\"\n", "    int \"version\": 19133\n",
          "    float \"SpawnAngle\": 0.5\n", "    int_array \"WanderingTraderId\": [4 ints] 1, 2, 3, 4\n",
          "    byte_array \"Flags\": [300 bytes] 1, 2, 3, 4, 5, 6, 7, 8, ...\n",
          "      list \"Inventory\" [12 compound]\n", "      list \"Empty\" [0 end]\n",
          "          string \"id\": \"minecraft:item_0\"\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // Plain NBT reads the same way.
    write_bytes(dir / "plain.nbt", level.bytes());
    // Equal output also means that the dump mentions neither the file name nor the compression.
    EXPECT_EQ(run({"dump", (dir / "plain.nbt").string()}).out, r.out);
}

TEST_F(WorldTool, DumpOfBadDataExitsWithOne) {
    // A compound with an empty name, then a byte tag whose two-byte name length stops after its
    // first byte.
    write_bytes(dir / "bad.dat", {10, 0, 0, 1, 0});
    const ToolRun r = run({"dump", (dir / "bad.dat").string()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Truncated NBT data."), std::string::npos) << r.err;
    // A file that cannot be opened gives code 1 like bad data, because the command line itself was
    // well formed.
    const ToolRun missing = run({"dump", (dir / "missing.dat").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
}

TEST_F(WorldTool, RenameReplacesTheFile) {
    const fs::path level = dir / "level.dat";
    write_bytes(level, deflate_gzip(test::LevelFixture("Old").bytes()));
    // Sets mode 0640 explicitly, so the check after the rename shows that the rewritten file keeps
    // the old permissions.
    fs::permissions(level, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const ToolRun r = run({"rename", level.string(), "Château"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"Old\" to \"Château\""), std::string::npos) << r.out;
    Document doc = unpack(read_bytes(level));
    // The accented letter takes more than one byte, so this also covers text encoding from the
    // argument to the file and back.
    EXPECT_EQ(get(doc.root, {"Data", "LevelName"})->text(), "Château");
    EXPECT_EQ(fs::status(level).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(files(), std::vector<std::string>{"level.dat"});
}

TEST_F(WorldTool, FailedRenameKeepsTheOriginal) {
    const fs::path level = dir / "level.dat";
    // Data exists here but is an int and not a compound, so a lookup by name alone would wrongly
    // succeed.
    const Buffer original = test::Bytes().u8(10).name("").u8(3).name("Data").u32(5).u8(0).data;
    write_bytes(level, original);
    const ToolRun r = run({"rename", level.string(), "New"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("Java level.dat has no Data compound."), std::string::npos) << r.err;
    EXPECT_EQ(read_bytes(level), original);
    EXPECT_EQ(files(), std::vector<std::string>{"level.dat"});
}

// Builds a region with one chunk per compression: gzip at 0, none at 3 and zlib at 33. With
// short_length, the last zlib byte moves behind the declared payload, which makes chunk 33
// repairable and not corrupt.
Buffer sample_region(bool short_length) {
    static const Buffer doc = test::ChunkFixture(3, 0).bytes();
    Buffer z = deflate_zlib(doc);
    std::vector<test::ChunkSpec> specs = {{0, 1, deflate_gzip(doc)}, {3, 3, doc}};
    if (short_length) {
        const std::uint8_t last = z.back();
        z.pop_back();
        specs.push_back({33, 2, z, 0, 0, {last}});
    } else {
        specs.push_back({33, 2, z});
    }
    return test::region_file(specs);
}

TEST_F(WorldTool, RegionCheckListsChunks) {
    write_bytes(dir / "r.0.0.mca", sample_region(true));
    const ToolRun r = run({"region-check", (dir / "r.0.0.mca").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("chunk 0 (x 0, z 0): sectors 2-"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chunk 3 (x 3, z 0)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", uncompressed, "), std::string::npos) << r.out;
    // The table holds 32 chunks per row, so 33 = 1 * 32 + 1 gives z 1 and x 1.
    EXPECT_NE(r.out.find("chunk 33 (x 1, z 1)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("length field one byte short"), std::string::npos) << r.out;
    // A length that can be mended is counted apart from the faults, and the exit code stays 0.
    EXPECT_NE(r.out.find("3 chunks, no faults, 1 to mend."), std::string::npos) << r.out;

    Buffer broken = sample_region(false);
    // Byte 135 is the low byte of entry 33, its sector count. The sector number stays non-zero, so
    // the entry is invalid and not merely absent.
    broken[4 * 33 + 3] = 0;  // chunk 33 claims no sectors
    write_bytes(dir / "broken.mca", broken);
    const ToolRun bad = run({"region-check", (dir / "broken.mca").string()});
    EXPECT_EQ(bad.code, 1);
    // The trailing space keeps "chunk 33" from matching.
    EXPECT_NE(bad.out.find("chunk 3 "), std::string::npos) << bad.out;  // earlier chunks were listed
    EXPECT_NE(bad.err.find("Invalid region chunk allocation."), std::string::npos) << bad.err;
}

TEST_F(WorldTool, RegionNormaliseWritesTheMendedFile) {
    const Buffer file = sample_region(true);
    write_bytes(dir / "in.mca", file);
    const ToolRun r = run({"region-normalise", (dir / "in.mca").string(), (dir / "out.mca").string()});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Repaired 1 chunk;"), std::string::npos) << r.out;
    // The tool's output must equal the library's result byte for byte, and the input file must
    // stay as it was.
    EXPECT_EQ(read_bytes(dir / "out.mca"), normalise_region(file).first);
    EXPECT_EQ(read_bytes(dir / "in.mca"), file);

    write_bytes(dir / "short.mca", Buffer(8193, 0));
    const ToolRun bad = run({"region-normalise", (dir / "short.mca").string(), (dir / "never.mca").string()});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.err.find("Invalid region file length."), std::string::npos) << bad.err;
    // A refused input must not leave an output file, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "never.mca"));
    EXPECT_EQ(files(), (std::vector<std::string>{"in.mca", "out.mca", "short.mca"}));
}

}  // namespace
}  // namespace oxle
