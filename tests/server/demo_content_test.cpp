// The demo library's manifests, Minecraft instance and covers work together
// the way the client uses them: packages extract, installers and the
// stand-in Java run, covers declare the sizes they claim.
#include "support/demo_server.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <fstream>

#include "state/state.hpp"

namespace oxle::test {
namespace {

// Signs the member in and keeps one copy of the catalogue's games for the whole test. The helpers
// then do what a client does with them: look up an entry, fetch a manifest, unpack a package and
// run a program from it.
class DemoContent : public DemoServer {
  protected:
    void SetUp() override {
        DemoServer::SetUp();
        token = server->login(member.first, member.second);
        games = server->call("GET", "/api/v2/catalog", token).value()["games"];
    }
    // An unknown id is recorded as a failure but does not stop the test; the caller gets an empty
    // object and carries on with that.
    json game(const std::string& id) {
        for (const auto& g : games)
            if (g["id"] == id) return g;
        ADD_FAILURE() << "no game " << id;
        return json::object();
    }
    json manifest(const std::string& kind) {
        Reply r = server->call("GET", "/api/v2/files?path=api%2F" + kind + ".json", token);
        EXPECT_EQ(r.status, 200);
        return r.value();
    }
    // Downloads a package, checks its hash and extracts it with the archive's Unix modes.
    void fetch_and_extract(const json& package, const std::string& sha256,
                           const std::filesystem::path& into) {
        Reply r = server->call("GET", package, token);
        ASSERT_EQ(r.status, 200);
        // The hash is checked before anything is written to disk. The ASSERT macros return from
        // this helper only, and they need it to return void.
        ASSERT_EQ(sha256_hex(r.body), sha256);
        std::filesystem::create_directories(into);
        auto file = into.string() + ".zip";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before zip_open reads the file.
        std::ofstream(file, std::ios::binary) << r.body;
        int error = 0;
        zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
        ASSERT_NE(archive, nullptr);
        for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
            std::string name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
            auto target = into / name;
            // A zip archive marks a folder by a trailing slash in the entry's name; there is no
            // content to read for it.
            if (name.back() == '/') {
                std::filesystem::create_directories(target);
                continue;
            }
            // An archive may list a file without listing its folders, so the parent is created
            // here in any case.
            std::filesystem::create_directories(target.parent_path());
            zip_stat_t st;
            zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
            std::string data(st.size, '\0');
            zip_file_t* f = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
            ASSERT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size));
            zip_fclose(f);
            std::ofstream(target, std::ios::binary) << data;
            zip_uint8_t opsys;
            zip_uint32_t attributes;
            zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
            // The upper 16 bits of the attributes hold the Unix mode. Only the execute bits are
            // taken over onto 0644: a file stored as 0755 becomes 0755, one stored as 0600 becomes
            // 0644. Without this the unpacked programs could not be started.
            chmod(target.c_str(), 0644 | ((attributes >> 16) & 0111));
        }
        zip_close(archive);
    }
    // Runs a program with its output in `log`; returns the exit code.
    static int run(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const std::filesystem::path& log) {
        pid_t pid = fork();
        if (pid == 0) {
            // The child leaves through _exit, which skips the exit handlers and buffered output it
            // inherited from the test process. 126 stands for a failed preparation and 127 for a
            // program that could not be started.
            if (chdir(cwd.c_str()) != 0) _exit(126);
            // Opened for appending, so that several installer steps can share one log without
            // wiping each other's output.
            FILE* out = fopen(log.c_str(), "a");
            if (!out) _exit(126);
            dup2(fileno(out), 1);
            dup2(fileno(out), 2);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // execv does not search PATH, so the first argument must be a path to the program; a
            // relative one would be resolved from `cwd`, which is already in force here.
            execv(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A program ended by a signal has no exit code and is reported as -1, which a caller
        // expecting 0 sees as a failure.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string token;
    json games;
};

TEST_F(DemoContent, PrerequisiteInstallsAndIsThenDetected) {
    json circuit = game("circuit-sage");
    EXPECT_EQ(circuit["dependencies"], json({"oxle-demo-redist"}));
    EXPECT_EQ(circuit["builds"]["windows"]["dependencies"], json::array());
    json items = manifest("dependencies")["dependencies"];
    ASSERT_TRUE(items.contains("oxle-demo-redist"));
    json def = items["oxle-demo-redist"];
    auto folder = dir.path() / "managed" / "oxle-demo-redist";
    fetch_and_extract(def["package"]["url"], def["package"]["sha256"], folder);

    // Replaces the first {install_dir} with the real folder. The placeholder has to be there: if
    // it is not found, replace gets npos as its position and throws std::out_of_range.
    auto expand = [&](std::string text) {
        std::string key = "{install_dir}";
        return text.replace(text.find(key), key.size(), folder.string());
    };
    std::string marker = expand(def["detect"]["path"]);
    EXPECT_EQ(def["detect"]["type"], "file_exists");
    // The marker must be missing after extraction and present after the steps, which proves that
    // the installer creates it and that it was not simply packed in the archive.
    EXPECT_FALSE(std::filesystem::exists(marker));
    for (const auto& step : def["steps"]) {
        if (step["type"] != "run") continue;
        std::vector<std::string> args = {expand(step["executable"])};
        for (const auto& a : step["args"]) args.push_back(a);
        EXPECT_EQ(run(args, folder, dir.path() / "installer.log"), 0);
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST_F(DemoContent, MinecraftInstanceStartsOnTheStandInJava) {
    json entry = game("tutorial-island");
    EXPECT_EQ(entry["type"], "minecraft");
    auto instance = dir.path() / "instance";
    json build = entry["builds"]["linux"];
    fetch_and_extract(build["download"], build["sha256"], instance);
    json manifest_doc = json::parse(read_file(instance / "instance.json"));
    std::string runtime_id = manifest_doc["runtime"]["id"];

    json runtimes = manifest("runtimes")["runtimes"];
    ASSERT_TRUE(runtimes.contains(runtime_id));
    json def = runtimes[runtime_id];
    auto runtime = dir.path() / "runtimes" / runtime_id;
    fetch_and_extract(def["package"]["url"], def["package"]["sha256"], runtime);
    ASSERT_TRUE(std::filesystem::exists(runtime / "bin" / "java"));

    // The command the launcher builds from instance.json.
    auto game_dir = instance / manifest_doc["working_directory"].get<std::string>();
    std::vector<std::string> command = {(runtime / "bin" / "java").string()};
    for (const auto& a : manifest_doc["launch"]["jvm_args"]) command.push_back(a);
    std::string classpath;
    for (const auto& c : manifest_doc["launch"]["classpath"]) {
        EXPECT_TRUE(std::filesystem::exists(instance / c.get<std::string>())) << c;
        // The colon separates class path entries on Unix, which suits the Linux build used here;
        // the first entry gets none in front.
        classpath += (classpath.empty() ? "" : ":") + (instance / c.get<std::string>()).string();
    }
    command.insert(command.end(), {"-cp", classpath, manifest_doc["launch"]["main_class"]});
    for (const auto& a : manifest_doc["launch"]["game_args"]) {
        std::string arg = a;
        // Of the game arguments only this placeholder is filled in; the others are passed on as
        // they stand.
        if (arg == "{username}") arg = "Player";
        command.push_back(arg);
    }
    auto log = dir.path() / "launch.log";
    EXPECT_EQ(run(command, game_dir, log), 0);
    std::string text = read_file(log);
    EXPECT_NE(text.find("demo java runtime"), std::string::npos) << text;
    EXPECT_NE(text.find("arg: net.oxle.demo.TutorialIsland"), std::string::npos) << text;
    EXPECT_NE(text.find("arg: Player"), std::string::npos) << text;
}

TEST_F(DemoContent, CoversDeclareWideTallAndOversizedShapes) {
    auto dimensions = [&](const std::string& id) {
        Reply r = server->call("GET", game(id)["cover"], token);
        EXPECT_EQ(r.status, 200);
        EXPECT_LE(r.body.size(), 8u << 20);  // within what a client fetches as a small file
        // Reads four bytes with the highest first, as PNG stores them. The cast to uint8_t comes
        // first because char may be signed, and a byte of 0x80 or above would otherwise spill ones
        // into the upper bits.
        auto u32 = [&](std::size_t at) {
            return (std::uint64_t(std::uint8_t(r.body[at])) << 24) |
                   (std::uint64_t(std::uint8_t(r.body[at + 1])) << 16) |
                   (std::uint64_t(std::uint8_t(r.body[at + 2])) << 8) |
                   std::uint64_t(std::uint8_t(r.body[at + 3]));
        };
        // A PNG starts with 8 signature bytes and a 4-byte length, so the type of the first chunk
        // is at 12, the width at 16 and the height at 20. No pixel has to be decoded.
        EXPECT_EQ(r.body.substr(12, 4), "IHDR");
        return std::pair{u32(16), u32(20)};
    };
    auto [ww, wh] = dimensions("pixel-pilots");
    EXPECT_GT(ww, 2 * wh);
    auto [tw, th] = dimensions("dune-runners");
    EXPECT_GT(th, 2 * tw);
    auto [ow, oh] = dimensions("frost-tactics");
    EXPECT_GT(ow * oh, 20000000u);
    auto [nw, nh] = dimensions("ember-keep");
    // Compares the ratio by cross-multiplying, which avoids rounding: 400 by 592 would pass, since
    // 400 * 296 and 592 * 200 are both 118400.
    EXPECT_EQ(nw * 296, nh * 200);  // the shape of the client's cover box
}

}  // namespace
}  // namespace oxle::test
