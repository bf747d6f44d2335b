// Reading instance manifests, finding Java, building the command line and
// starting a real stand-in Java detached with its launch log.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../install/launch_support.hpp"
#include "minecraft/minecraft_launcher.hpp"
#include "package/package_error.hpp"

namespace oxle {
namespace {

namespace fs = std::filesystem;
using launch_test::RecordingDesktop;
using launch_test::wait_for_file;
using launch_test::write_script;
using test::message_of;
using test::read_file;
using test::TempFolder;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A stand-in for Java: prints every argument on its own line (into the
// launch log) and its working folder, then leaves a marker file there.
constexpr const char* FAKE_JAVA =
    "for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
    "printf 'cwd:%s\\n' \"$(pwd)\"\n"
    "echo 'java says hello' >&2\n"
    ": > java-ran\n";

// Places an instance folder and a Java runtime folder side by side under one temporary folder.
// Neither exists until a test writes into it, so each test sets up just the parts it needs, and
// whatever it leaves out is what the launcher must report as missing.
class Instance : public ::testing::Test {
  protected:
    // The folder name matters: it is the name a launch reports when the manifest gives none.
    fs::path instance() const { return dir / "Inst"; }
    fs::path runtime() const { return dir / "runtime"; }

    void write_manifest(const Json& manifest) { write_file(instance() / "instance.json", manifest.dump()); }
    // With executable set to false the file is still found as Java but cannot be run, which
    // separates a failed lookup from a failed start.
    void add_java(const fs::path& bin, const std::string& body = FAKE_JAVA, bool executable = true) {
        write_script(bin / "java", body, executable);
    }
    // Matches a runtime in java17/bin and the files from add_classpath. The arguments use each
    // known placeholder and one unknown, so a single command shows both substitution and text that
    // is left alone.
    Json standard_manifest() const {
        return Json::parse(R"({
            "name": "Creative Lab",
            "working_directory": "game",
            "runtime": {"id": "java17", "version": 17},
            "launch": {
                "classpath": ["libraries/a.jar", "libraries/classes", "client.jar"],
                "main_class": "net.minecraft.client.main.Main",
                "jvm_args": ["-Xmx2G", "-Djava.library.path={natives_dir}", "-Dname={username}"],
                "game_args": ["--username", "{username}", "--gameDir", "{game_dir}", "--session", "{session}",
                              "--keep", "{unknown}", "--root", "{instance_dir}"]
            }
        })");
    }
    // Creates the three classpath entries of standard_manifest. One of them is a folder, since an
    // entry has to exist but need not be a jar.
    void add_classpath() {
        write_file(instance() / "libraries" / "a.jar", "jar");
        fs::create_directories(instance() / "libraries" / "classes");
        write_file(instance() / "client.jar", "jar");
    }

    TempFolder dir;
};

// ---- reading the manifest

TEST_F(Instance, ManifestWithByteOrderMarkIsRead) {
    // The last hex escape ends at the brace. A hex digit placed directly after it would be read as
    // part of the escape.
    write_file(instance() / "instance.json", "\xEF\xBB\xBF{\"name\": \"Lab\"}");
    EXPECT_EQ(load_instance(instance())["name"], "Lab");
}

TEST_F(Instance, MissingManifestNamesThePath) {
    fs::create_directories(instance());
    EXPECT_EQ(message_of([&] { load_instance(instance()); }),
              "Minecraft instance manifest was not found:\n" + (instance() / "instance.json").string());
    // A folder where the file should be is not a manifest either.
    fs::create_directories(instance() / "instance.json");
    // Only the start of the message is compared here; the point is that a folder counts as not
    // found, not as unreadable.
    EXPECT_THAT(message_of([&] { load_instance(instance()); }),
                StartsWith("Minecraft instance manifest was not found:\n"));
}

TEST_F(Instance, UnreadableManifestsAreRefusedWithTheReason) {
    // The last row is well-formed JSON whose text alone fills the limit; the 12 characters around
    // it push the file over, so size is the sole reason to refuse it. The row of 100 brackets is
    // also not an object, yet nesting is the reason expected, so depth is checked before the type.
    const struct {
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"{\"name\": ", "parse error"},
        {"", "parse error"},
        {"[1, 2]", "The manifest is not a JSON object."},
        {std::string(100, '[') + std::string(100, ']'), "JSON nesting is deeper than 64 levels."},
        {"\"\xff\xfe\"", "invalid"},
        {"{\"name\": \"" + std::string(INSTANCE_MANIFEST_LIMIT, 'x') + "\"}",
         "The file is larger than 8 MiB."},
    };
    for (const auto& c : cases) {
        write_file(instance() / "instance.json", c.bytes);
        const std::string message = message_of([&] { load_instance(instance()); });
        EXPECT_THAT(message, StartsWith("Could not read Minecraft instance manifest:\n")) << c.reason;
        // A substring is enough because the parser puts its own position and wording around the
        // reason.
        EXPECT_THAT(message, HasSubstr(c.reason));
        EXPECT_EQ(read_file(instance() / "instance.json"), c.bytes);  // left as it was
    }
}

// ---- finding Java

TEST_F(Instance, JavaLocations) {
    // An expected text starting with "!" is a failure, and its "@" marks where the path under the
    // runtime folder begins, as the full path is known only when the test runs. The version may be
    // a string or a number, and falls back to 8 when the runtime entry is absent or not an object.
    const struct {
        const char* name;
        Json manifest;
        std::vector<std::string> java_bins;  // folders under the runtime holding bin/java
        std::string expected;                // relative to the runtime, or the error text
    } cases[] = {
        {"direct", Json::object(), {"bin"}, "bin/java"},
        {"versioned17", {{"runtime", {{"version", "17"}}}}, {"java17/bin"}, "java17/bin/java"},
        {"numeric version", {{"runtime", {{"version", 17}}}}, {"java17/bin"}, "java17/bin/java"},
        {"direct wins", {{"runtime", {{"version", 17}}}}, {"bin", "java17/bin"}, "bin/java"},
        {"other version only",
         {{"runtime", {{"version", 21}}}},
         {"java17/bin"},
         "!Java 21 runtime was not found:\n@java21/bin/java"},
        {"no runtime, default 8", Json::object(), {}, "!Java 8 runtime was not found:\n@java8/bin/java"},
        {"runtime not an object", {{"runtime", "weird"}}, {"java8/bin"}, "java8/bin/java"},
    };
    for (const auto& c : cases) {
        // Starts each case from an empty runtime folder, or Java left by an earlier row could
        // satisfy a later one that expects a failure.
        fs::remove_all(runtime());
        fs::create_directories(runtime());
        for (const auto& bin : c.java_bins) add_java(runtime() / bin);
        if (c.expected.starts_with("!")) {
            // The "!" is at index 0, so the message is the at - 1 characters from index 1. For
            // "!Java 21 runtime was not found:\n@java21/bin/java" that leaves the sentence with
            // its line break, and the part after "@" is joined to the runtime folder.
            const std::size_t at = c.expected.find('@');
            EXPECT_EQ(message_of([&] { get_java_path(runtime(), c.manifest); }),
                      c.expected.substr(1, at - 1) + (runtime() / c.expected.substr(at + 1)).string())
                << c.name;
        } else {
            // In the row with both folders, bin/java is chosen over java17/bin/java even though
            // the manifest asks for 17.
            EXPECT_EQ(get_java_path(runtime(), c.manifest), runtime() / c.expected) << c.name;
        }
    }
}

TEST_F(Instance, JavaMustBeAFile) {
    // A folder called java in the right place exists, so a lookup that tested for existence alone
    // would accept it.
    fs::create_directories(runtime() / "bin" / "java");
    EXPECT_THROW(get_java_path(runtime(), Json::object()), MinecraftLaunchError);
}

TEST_F(Instance, NoRuntimeFolderMeansNoJava) {
    // Java in our own working folder must not be picked up for a missing runtime.
    const fs::path before = fs::current_path();
    // With an empty runtime path, joining "bin" and "java" gives the relative path bin/java, which
    // does exist once the working folder is changed to this one.
    add_java(dir / "bin");
    fs::current_path(dir.path());
    const std::string message = message_of([] { get_java_path({}, Json::object()); });
    // The working folder belongs to the whole process. It is restored before the check so that
    // later tests are not affected, and message_of has already caught the exception by then.
    fs::current_path(before);
    EXPECT_EQ(message, "Java 8 runtime was not found:\n" + (fs::path("java8") / "bin" / "java").string());
}

// ---- placeholders

TEST(Expand, PlaceholderTable) {
    // Each name the launcher can substitute has a distinct value, so a mix-up between two of them
    // shows in the result.
    const PlaceholderValues values{{"instance_dir", "/i"},
                                   {"game_dir", "/i/game"},
                                   {"natives_dir", "/i/natives"},
                                   {"username", "Alex"},
                                   {"session", "-"}};
    const struct {
        Json text;
        std::string expected;
    } cases[] = {
        {"{instance_dir}", "/i"},
        {"{game_dir}", "/i/game"},
        {"{natives_dir}", "/i/natives"},
        {"{username}", "Alex"},
        {"{session}", "-"},
        {"--gameDir={game_dir}/saves", "--gameDir=/i/game/saves"},
        {"{username}{username} and {username}", "AlexAlex and Alex"},
        {"{unknown} {version_name} {}", "{unknown} {version_name} {}"},
        {"{username", "{username"},
        {"username}", "username}"},
        {"{{username}}", "{Alex}"},
        {"{USERNAME}", "{USERNAME}"},
        {"", ""},
        {17, "17"},
        {true, "true"},
    };
    // Names are matched exactly, including case, and anything unmatched or unclosed stays as
    // written. In "{{username}}" the inner braces form the placeholder and the outer pair remains,
    // giving "{Alex}". Values that are not strings are turned into their JSON text, so 17 becomes
    // "17".
    for (const auto& c : cases) EXPECT_EQ(_expand(c.text, values), c.expected) << c.text.dump();
}

TEST(Expand, SubstitutedTextIsNotExpandedAgain) {
    // A player named like a placeholder keeps the name, and a folder holding
    // braces stays intact.
    const PlaceholderValues values{
        {"game_dir", "/g/{username}"}, {"username", "{session}"}, {"session", "-"}};
    // Replacing the names one after another over the whole text would give "/g/- - -": the
    // folder's {username} would become {session} and then "-". A single pass leaves inserted text
    // alone.
    EXPECT_EQ(_expand("{game_dir} {username} {session}", values), "/g/{username} {session} -");
}

// ---- building the command

TEST_F(Instance, CommandFollowsTheManifest) {
    add_java(runtime() / "java17" / "bin");
    add_classpath();
    const fs::path game = instance() / "game";
    // Confirms that the folder is absent first, so finding it after the call proves that building
    // the command created it.
    ASSERT_FALSE(fs::exists(game));
    const LaunchCommand built = build_launch_command(instance(), runtime(), standard_manifest(), "Alex");
    EXPECT_TRUE(fs::is_directory(game));  // created before Java starts
    EXPECT_EQ(built.game_dir, game);
    const std::string lib = (instance() / "libraries").string();
    // The order is fixed: Java, JVM arguments, the classpath, the main class, then game arguments.
    // Java passes whatever follows the main class to the game, so a JVM option placed there would
    // have no effect. The natives folder is named although this test does not create it.
    EXPECT_THAT(
        built.command,
        ElementsAre((runtime() / "java17" / "bin" / "java").string(), "-Xmx2G",
                    "-Djava.library.path=" + (instance() / "natives").string(), "-Dname=Alex", "-cp",
                    lib + "/a.jar:" + lib + "/classes:" + (instance() / "client.jar").string(),
                    "net.minecraft.client.main.Main", "--username", "Alex", "--gameDir", game.string(),
                    "--session", "-", "--keep", "{unknown}", "--root", instance().string()));
}

TEST_F(Instance, DefaultsApply) {
    add_java(runtime() / "bin");
    write_file(instance() / "client.jar", "jar");
    const Json manifest = {{"launch", {{"classpath", {"client.jar"}}, {"main_class", "{username}.Main"}}}};
    const LaunchCommand built = build_launch_command(instance(), runtime(), manifest);
    // Paths compare element by element without being resolved, so Inst/. would not equal Inst; the
    // "." has to be removed, not just appended.
    EXPECT_EQ(built.game_dir, instance());  // working directory "."
    // Neither the classpath nor the main class is expanded; no argument templates.
    EXPECT_THAT(built.command, ElementsAre((runtime() / "bin" / "java").string(), "-cp",
                                           (instance() / "client.jar").string(), "{username}.Main"));
    const Json with_name = {
        {"launch", {{"classpath", {"client.jar"}}, {"main_class", "M"}, {"game_args", {"{username}"}}}}};
    // The player name is left out of the call, so the placeholder receives the default name.
    EXPECT_EQ(build_launch_command(instance(), runtime(), with_name).command.back(), "Player");
}

TEST_F(Instance, CommandFailures) {
    // Java and client.jar are present for each row, so a row fails for the reason it names and not
    // for a missing basic file.
    add_java(runtime() / "bin");
    write_file(instance() / "client.jar", "jar");
    // A manifest with no launch section reports the classpath, so that is checked before the main
    // class. The two entries outside the instance are refused for their path and not reported as
    // missing, so the path is checked before the disk. "aux" is a reserved device name on Windows
    // and is refused on Linux as well.
    const struct {
        const char* name;
        Json manifest;
        std::string expected;
    } cases[] = {
        {"missing entry",
         {{"launch", {{"classpath", {"client.jar", "libraries/gone.jar"}}, {"main_class", "M"}}}},
         "Minecraft dependency is missing:\n" + (instance() / "libraries" / "gone.jar").string()},
        {"empty classpath",
         {{"launch", {{"classpath", Json::array()}, {"main_class", "M"}}}},
         "Minecraft instance contains no classpath entries."},
        {"no launch", Json::object(), "Minecraft instance contains no classpath entries."},
        {"no main class",
         {{"launch", {{"classpath", {"client.jar"}}}}},
         "Minecraft instance does not define a main class."},
        {"empty main class",
         {{"launch", {{"classpath", {"client.jar"}}, {"main_class", ""}}}},
         "Minecraft instance does not define a main class."},
        {"escaping entry",
         {{"launch", {{"classpath", {"../client.jar"}}, {"main_class", "M"}}}},
         "Unsafe package path."},
        {"absolute entry",
         {{"launch", {{"classpath", {"/etc/passwd"}}, {"main_class", "M"}}}},
         "Unsafe package path."},
        {"escaping game dir",
         {{"working_directory", "../outside"},
          {"launch", {{"classpath", {"client.jar"}}, {"main_class", "M"}}}},
         "Unsafe package path."},
        {"device name game dir",
         {{"working_directory", "aux"}, {"launch", {{"classpath", {"client.jar"}}, {"main_class", "M"}}}},
         "Unsupported Windows package filename."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message_of([&] { build_launch_command(instance(), runtime(), c.manifest); }), c.expected)
            << c.name;
    // The game folder is created while the command is built, so the path has to be refused before
    // that step.
    EXPECT_FALSE(fs::exists(dir / "outside"));
}

TEST_F(Instance, MissingJavaIsReportedFirst) {
    // No Java and no classpath: the Java failure comes first.
    EXPECT_THROW(
        {
            try {
                // EXPECT_THROW checks just the type, so the inner try is there to compare the
                // message as well.
                build_launch_command(instance(), runtime(), {{"runtime", {{"version", "17"}}}});
            } catch (const MinecraftLaunchError& e) {
                EXPECT_EQ(std::string(e.what()), "Java 17 runtime was not found:\n" +
                                                     (runtime() / "java17" / "bin" / "java").string());
                // Passes the exception on, since EXPECT_THROW would otherwise see a block that
                // threw nothing.
                throw;
            }
        },
        MinecraftLaunchError);
}

// ---- starting the instance

TEST_F(Instance, LaunchStartsJavaDetachedWithItsLog) {
    add_java(runtime() / "java17" / "bin");
    add_classpath();
    write_manifest(standard_manifest());
    // Records every start it is asked for and, as the marker file below shows, really runs the
    // program.
    RecordingDesktop desktop(true);

    const MinecraftLaunch result = launch_minecraft(instance(), runtime(), desktop, "Alex");
    const fs::path game = instance() / "game";
    // The launch returns without waiting for Java. The script creates this marker as its last
    // step, so once it exists the log is complete and can be compared.
    ASSERT_TRUE(wait_for_file(game / "java-ran"));

    EXPECT_EQ(result.name, "Creative Lab");
    EXPECT_EQ(result.game_dir, game);
    ASSERT_EQ(desktop.starts.size(), 1u);
    EXPECT_EQ(desktop.starts[0].argv, result.command);
    EXPECT_EQ(desktop.starts[0].cwd, game);
    EXPECT_EQ(desktop.starts[0].output, fs::path(result.log));

    const fs::path log(result.log);
    EXPECT_EQ(log.parent_path(), instance() / "logs");
    const std::string file = log.filename().string();
    EXPECT_THAT(file, StartsWith("launch-"));
    EXPECT_TRUE(file.ends_with(".log"));
    // "launch-" takes 7 characters and ".log" takes 4, so removing 11 leaves the digits: a name of
    // 31 characters has a stamp of 20.
    const std::string stamp = file.substr(7, file.size() - 11);
    EXPECT_GE(stamp.size(), 18u);
    EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);

    std::string expected = "Oxle Minecraft launch: Creative Lab\n";
    // Starts at 1 because element 0 is Java itself, which the shell does not include in its
    // argument list.
    for (std::size_t i = 1; i < result.command.size(); ++i) expected += "arg:" + result.command[i] + "\n";
    // The greeting is printed to standard error, so its presence here shows that both output
    // streams go to the one log, after the heading the launcher wrote.
    expected += "cwd:" + game.string() + "\njava says hello\n";
    EXPECT_EQ(read_file(log), expected);
}

TEST_F(Instance, EveryLaunchWritesItsOwnLogAndAnUnnamedInstanceUsesItsFolderName) {
    // The shell replaces $$ with its own process id, so the two launches leave separate markers.
    // It prints nothing, which leaves just the heading in each log.
    add_java(runtime() / "bin", ": > \"java-ran-$$\"\n");
    write_file(instance() / "client.jar", "jar");
    write_manifest({{"launch", {{"classpath", {"client.jar"}}, {"main_class", "M"}}}});
    RecordingDesktop desktop(true);
    // The added empty part gives the path a trailing slash, and its last element is then empty.
    // The folder name must still come out as "Inst".
    const MinecraftLaunch first = launch_minecraft(instance() / "", runtime(), desktop);
    const MinecraftLaunch second = launch_minecraft(instance(), runtime(), desktop);
    EXPECT_EQ(first.name, "Inst");
    EXPECT_EQ(second.name, "Inst");
    EXPECT_NE(first.log, second.log);
    ASSERT_EQ(desktop.pids.size(), 2u);
    // Finding a marker for each recorded id shows that the id belongs to the Java process itself
    // and not to a helper that started it.
    for (long pid : desktop.pids)
        EXPECT_TRUE(wait_for_file(instance() / ("java-ran-" + std::to_string(pid))));
    // The two fallbacks differ: the heading says "Minecraft" while the returned name is that of
    // the folder.
    EXPECT_EQ(read_file(first.log), "Oxle Minecraft launch: Minecraft\n");
    EXPECT_EQ(read_file(second.log), "Oxle Minecraft launch: Minecraft\n");
}

TEST_F(Instance, JavaThatCannotStartNamesTheLog) {
    // The file passes the Java lookup and fails when it is executed, so the error comes from the
    // start and not from the search.
    add_java(runtime() / "bin", ": > java-ran\n", /*executable=*/false);
    write_file(instance() / "client.jar", "jar");
    write_manifest({{"name", "Lab"}, {"launch", {{"classpath", {"client.jar"}}, {"main_class", "M"}}}});
    RecordingDesktop desktop(true);
    const std::string message = message_of([&] { launch_minecraft(instance(), runtime(), desktop); });
    EXPECT_THAT(message,
                StartsWith("Java could not be started:\nCould not start java: Permission denied\nLog: " +
                           (instance() / "logs").string() + "/launch-"));
    // The 6 is the length of "\nLog: ", so what remains is the path to the end of the message.
    const fs::path log(message.substr(message.find("\nLog: ") + 6));
    // The heading is written before the start is attempted, and the log is kept after the failure
    // so that the path in the message leads to a real file.
    EXPECT_EQ(read_file(log), "Oxle Minecraft launch: Lab\n");
    EXPECT_FALSE(fs::exists(instance() / "java-ran"));
}

TEST_F(Instance, LogThatCannotBeCreatedFailsBeforeJavaStarts) {
    add_java(runtime() / "bin");
    write_file(instance() / "client.jar", "jar");
    write_manifest({{"launch", {{"classpath", {"client.jar"}}, {"main_class", "M"}}}});
    // A regular file occupies the folder's name, so the log folder cannot be created whatever the
    // user's permissions are.
    write_file(instance() / "logs", "a file where the log folder belongs");
    RecordingDesktop desktop(true);
    const std::string message = message_of([&] { launch_minecraft(instance(), runtime(), desktop); });
    EXPECT_THAT(message, StartsWith("Java could not be started:\n"));
    EXPECT_THAT(message, HasSubstr("\nLog: " + (instance() / "logs").string() + "/launch-"));
    // The log is opened before Java is started, so a failure there leaves no process behind.
    EXPECT_TRUE(desktop.starts.empty());
    EXPECT_EQ(read_file(instance() / "logs"), "a file where the log folder belongs");
}

TEST_F(Instance, LaunchFailuresFromTheManifestComeFirst) {
    RecordingDesktop desktop(true);
    // The folder exists but is empty, so the manifest is the first thing found missing.
    fs::create_directories(instance());
    EXPECT_THAT(message_of([&] { launch_minecraft(instance(), runtime(), desktop); }),
                StartsWith("Minecraft instance manifest was not found:\n"));
    // With the manifest in place, Java and client.jar are both still absent, and Java is the one
    // reported.
    write_manifest({{"launch", {{"classpath", {"client.jar"}}, {"main_class", "M"}}}});
    EXPECT_THAT(message_of([&] { launch_minecraft(instance(), runtime(), desktop); }),
                StartsWith("Java 8 runtime was not found:\n"));
    EXPECT_FALSE(fs::exists(instance() / "logs"));  // nothing written for a launch that never began
    EXPECT_TRUE(desktop.starts.empty());
}

}  // namespace
}  // namespace oxle
