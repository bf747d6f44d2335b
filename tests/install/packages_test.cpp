// Prerequisites and Java runtimes against a real loopback library server,
// real ZIP packages and real installer processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "install/packages.hpp"
#include "jobs/jobs.hpp"
#include "package/guard.hpp"
#include "package/package_error.hpp"
#include "package/verify.hpp"
#include "packages_support.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {
namespace {

using namespace oxle::test;

// The prerequisite package every case installs: an installer script that
// records its run in its working folder and exits with its first argument,
// and a Java executable where the instance launcher looks for it.
const char* SETUP_SCRIPT =
    "#!/bin/sh\n"
    "if [ -n \"$2\" ]; then cat \"$2\" > /dev/null; fi\n"
    "echo ran > ran.txt\n"
    "exit \"${1:-0}\"\n";

// Built once and reused, because the served bytes and the hash in package() must agree. ZIP
// entries carry modification times, so an archive made again later could have another hash. The
// modes are full Unix modes: 0100755 is an executable regular file, 040755 a folder.
std::string prerequisite_zip() {
    static const std::string bytes = make_zip({
        {"setup.sh", SETUP_SCRIPT, 0100755},
        {"bin/", "", 040755},
        {"bin/java", "#!/bin/sh\nexit 0\n", 0100755},
        {"readme.txt", "prerequisite", 0100644},
    });
    return bytes;
}

// Each test gets a fresh data folder, server and Packages object. The usual order is publish() a
// manifest, call ensure(), then compare the returned folder or error with the server's request
// counts and with what is left in the temp folder.
class PackagesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        StateOptions options;
        options.root = dir.path() / "data";
        options.legacy = dir.path() / "v1";
        options.assets = dir.path() / "assets";
        state = std::make_unique<State>(options);
        net = std::make_unique<Transport>(server.origin());
        // The platform is fixed to "linux", so the supported_os cases give the same result on
        // whatever system runs the tests.
        packages = std::make_unique<Packages>(*net, *state, "linux");
        server.put("dependencies/pkg.zip", prerequisite_zip());
    }

    // A package object naming the served prerequisite archive.
    static Json package() {
        // The hash is computed from the same static bytes that SetUp serves, so this package
        // passes verification unless a test overrides sha256.
        return Json{{"url", LibraryServer::address("dependencies/pkg.zip")},
                    {"sha256", sha256_hex(prerequisite_zip())}};
    }

    // Replaces the whole manifest on the server. Packages keeps a manifest it has fetched, so
    // publishing again has no effect on it until clear_cache(). The extra "other" field lets a
    // test see that manifest() returns the full document, not just the list.
    void publish(const std::string& kind, const Json& items) {
        server.put_json("api/" + kind + ".json", Json{{kind, items}, {"other", 1}});
    }

    // Counts requests that reached the server, so it also tells at which stage ensure gave up: 0
    // means it failed before the fetch, 1 after it.
    int downloads() { return server.count("dependencies/pkg.zip"); }

    fs::path temp() const { return state->root / "temp"; }

    // Destroyed in reverse order: packages goes before the net and state it was given, the server
    // stops after its client is gone, and the temporary folder is removed last.
    TempFolder dir;
    LibraryServer server;
    std::unique_ptr<State> state;
    std::unique_ptr<Transport> net;
    std::unique_ptr<Packages> packages;
    Job job{"key", "Install · Test", {}};
};

TEST_F(PackagesTest, RuntimeRequestedByNumberMatchesAliasAsTextAndTakesTheKey) {
    // Both aliases that matter are JSON numbers, and java8 also has a text alias. The request for
    // 8 must pass over java17 and take java8's key as the folder name, not "8".
    publish("runtimes", {{"java17", {{"aliases", {17}}, {"package", package()}}},
                         {"java8",
                          {{"name", "Java 8"},
                           {"aliases", {"eight", 8}},
                           {"package", package()},
                           {"detect", {{"type", "file_exists"}, {"path", "{install_dir}/bin/java"}}},
                           {"steps", {{{"type", "extract_zip"}}}}}}});

    fs::path folder = packages->ensure("runtimes", Json(8), job);

    // Runtimes are kept under dependencies/minecraft, while the prerequisites in the later tests
    // go under dependencies/managed.
    EXPECT_EQ(folder, fs::canonical(state->root / "dependencies" / "minecraft" / "java8"));
    EXPECT_TRUE(fs::is_regular_file(folder / "bin" / "java"));
    EXPECT_EQ(job.current_detail(), "") << "the extraction phase leaves an empty detail";
    EXPECT_EQ(downloads(), 1);
    EXPECT_TRUE(entries_starting(temp(), "dependency-").empty());

    // Present now: detection alone, nothing fetched again (manifest included).
    EXPECT_EQ(packages->ensure("runtimes", Json("8"), job), folder);
    EXPECT_EQ(downloads(), 1);
    EXPECT_EQ(server.count("api/runtimes.json"), 1);
}

TEST_F(PackagesTest, ErrorsAfterAliasResolutionNameTheDefinitionKey) {
    publish("runtimes",
            {{"java8", {{"aliases", {8}}, {"supported_os", {"windows"}}, {"package", package()}}}});
    try {
        // The request says 8 but the message says java8, so the alias is resolved before the
        // system check, and that check comes before the download.
        packages->ensure("runtimes", Json(8), job);
        FAIL() << "expected a refusal";
    } catch (const PackageError& error) {
        EXPECT_STREQ(error.what(), "java8 does not support linux.");
    }
    EXPECT_EQ(downloads(), 0);
}

// The slash in the id gives two nested folders, managed/java/17. The phase still reads
// "extracting" at the end although a delete_download step followed the extraction.
TEST_F(PackagesTest, IdWithNestedFoldersStaysUnderTheBaseAndPreparesWithItsName) {
    publish("dependencies", {{"java/17",
                              {{"package", package()},
                               {"detect", {{"type", "dir_exists"}, {"path", "{install_dir}/bin"}}},
                               {"steps", {{{"type", "extract_zip"}}, {{"type", "delete_download"}}}}}}});
    fs::path folder = packages->ensure("dependencies", Json("java/17"), job);
    EXPECT_EQ(folder, fs::canonical(state->root / "dependencies" / "managed" / "java" / "17"));
    EXPECT_EQ(job.current_phase(), "extracting");
}

// One manifest definition and what ensure makes of it.
struct EnsureCase {
    // The arguments are positional, so a row is written out only up to its last value that differs
    // from a default. Rows that set `ran` therefore repeat false and "item" to reach it, and rows
    // that stop at the error expect no download.
    EnsureCase(std::string name, Json definition, std::string identity = "item", std::string error = "",
               int downloads = 0, bool no_package = false, std::string key = "item", bool ran = false)
        : name(std::move(name)),
          definition(std::move(definition)),
          identity(std::move(identity)),
          error(std::move(error)),
          downloads(downloads),
          no_package(no_package),
          key(std::move(key)),
          ran(ran) {}
    std::string name;
    Json definition;       // "package" is added unless `no_package`
    std::string identity;  // requested id
    std::string error;     // empty: success
    int downloads;         // fetches of the package
    bool no_package;
    std::string key;  // manifest key of the definition
    bool ran;         // the installer script ran (ran.txt in the item folder)
};

// GoogleTest finds this by name and prints the case name in failure output in place of a dump of
// the object's bytes.
void PrintTo(const EnsureCase& c, std::ostream* out) {
    *out << c.name;
}

class EnsureTable : public PackagesTest, public ::testing::WithParamInterface<EnsureCase> {};

// Without a destination the archive is unpacked into the item folder. Objects at namespace scope
// in one file are built from top to bottom, so EXTRACT and RAN must stay above ENSURE_CASES, which
// copies them.
const Json EXTRACT = {{"type", "extract_zip"}};
// The archive holds no ran.txt, so this rule stays false after extraction alone and turns true
// only once the script has run in the item folder.
const Json RAN = {{"type", "file_exists"}, {"path", "{install_dir}/ran.txt"}};
// Makes a "run" step for the script, whose first argument is its exit code and whose optional
// second one is a file it reads to the end first. Without `codes` the success_codes field is left
// out entirely, which is how the default of accepting only 0 gets tested.
Json run_step(Json args, std::optional<Json> codes = std::nullopt,
              std::string executable = "{install_dir}/setup.sh") {
    Json step = {{"type", "run"}, {"executable", executable}, {"args", std::move(args)}};
    if (codes) {
        step["success_codes"] = *codes;
    }
    return step;
}

// The download count and `ran` show how far ensure got. An unknown rule type fails with 0
// downloads, since detection runs first, while an unknown step type fails with 1, since steps run
// after the fetch. UnlistedExitCodeFails passes "4" against the codes 0 and 3: the script writes
// ran.txt before it exits, so the call fails and `ran` is still true. In
// NestedRulesStopAtTheDecidingRule the inner "all" already holds, so the unknown rule after it
// raises no error.
const EnsureCase ENSURE_CASES[] = {
    {"AllWithEmptyRulesIsPresent",
     {{"detect", {{"type", "all"}, {"rules", Json::array()}}}, {"steps", {EXTRACT}}},
     "item",
     "",
     0},
    {"AnyWithEmptyRulesIsNeverPresent",
     {{"detect", {{"type", "any"}, {"rules", Json::array()}}}, {"steps", {EXTRACT}}},
     "item",
     "Prerequisite is still missing after installation.",
     1},
    {"NoDetectIsNeverPresent",
     {{"steps", {EXTRACT}}},
     "item",
     "Prerequisite is still missing after installation.",
     1},
    {"NestedRulesStopAtTheDecidingRule",
     {{"detect",
       {{"type", "any"},
        {"rules",
         {{{"type", "file_exists"}, {"path", "{data_dir}/no-such-file"}},
          {{"type", "all"},
           {"rules",
            {{{"type", "dir_exists"}, {"path", "{data_dir}"}},
             {{"type", "dir_exists"}, {"path", "{temp_dir}"}}}}},
          {{"type", "unknown-rule-never-reached"}}}}}}},
     "item",
     "",
     0},
    {"UnknownRuleType",
     {{"detect", {{"type", "registry"}}}},
     "item",
     "Unsupported dependency detection rule."},
    {"UnknownRuleTypeDeepInside",
     {{"detect", {{"type", "all"}, {"rules", {{{"type", "any"}, {"rules", {{{"type", "bogus"}}}}}}}}}},
     "item",
     "Unsupported dependency detection rule."},
    {"UnknownStepType",
     {{"detect", RAN}, {"steps", {EXTRACT, {{"type", "reboot"}}}}},
     "item",
     "Unsupported dependency installation step.",
     1},
    {"VerifyBeforeInstalling",
     {{"detect", RAN}, {"steps", {{{"type", "verify"}}, EXTRACT, run_step({"0"})}}},
     "item",
     "Prerequisite verification failed.",
     1},
    {"VerifyAfterInstalling",
     {{"detect", RAN}, {"steps", {EXTRACT, run_step({"0"}), {{"type", "verify"}}}}},
     "item",
     "",
     1,
     false,
     "item",
     true},
    {"ListedNonZeroExitCodeSucceeds",
     {{"detect", RAN}, {"steps", {EXTRACT, run_step({"3"}, Json{0, 3})}}},
     "item",
     "",
     1,
     false,
     "item",
     true},
    {"UnlistedExitCodeFails",
     {{"detect", RAN}, {"steps", {EXTRACT, run_step({"4"}, Json{0, 3})}}},
     "item",
     "Prerequisite installer exited with 4.",
     1,
     false,
     "item",
     true},
    {"DefaultSuccessIsZeroOnly",
     {{"detect", RAN}, {"steps", {EXTRACT, run_step({"1"})}}},
     "item",
     "Prerequisite installer exited with 1.",
     1,
     false,
     "item",
     true},
    {"InstallerOutsideTheItemFolderRunsNothing",
     {{"detect", RAN}, {"steps", {EXTRACT, run_step({"-c", "echo ran > ran.txt"}, std::nullopt, "/bin/sh")}}},
     "item",
     "Prerequisite step path lies outside its folder.",
     1},
    {"WorkingFolderOutsideTheItemFolder",
     {{"detect", RAN},
      {"steps",
       {EXTRACT, Json{{"type", "run"}, {"executable", "{install_dir}/setup.sh"}, {"cwd", "{data_dir}"}}}}},
     "item",
     "Prerequisite step path lies outside its folder.",
     1},
    {"InstallerEscapingThroughDotDot",
     {{"detect", RAN},
      {"steps", {EXTRACT, run_step({"0"}, std::nullopt, "{install_dir}/../item/../../x.sh")}}},
     "item",
     "Prerequisite step path lies outside its folder.",
     1},
    {"ExtractOutsideTheItemFolder",
     {{"detect", RAN}, {"steps", {{{"type", "extract_zip"}, {"destination", "{temp_dir}"}}}}},
     "item",
     "Prerequisite step path lies outside its folder.",
     1},
    {"MissingInstaller",
     {{"detect", RAN}, {"steps", {EXTRACT, run_step({}, std::nullopt, "{install_dir}/nope.sh")}}},
     "item",
     "Dependency installer is missing.",
     1},
    {"UnsupportedOsFailsBeforeDownloading",
     {{"supported_os", {"windows", "macos"}}, {"steps", {EXTRACT}}},
     "item",
     "item does not support linux."},
    {"SupportedOsListingThisOne",
     {{"supported_os", {"windows", "linux"}}, {"detect", RAN}, {"steps", {EXTRACT, run_step({"0"})}}},
     "item",
     "",
     1,
     false,
     "item",
     true},
    {"UnknownId", {{"steps", {EXTRACT}}}, "other", "No valid server definition for dependencies: other."},
    {"DefinitionWithoutPackage",
     {{"steps", {EXTRACT}}},
     "item",
     "No valid server definition for dependencies: item.",
     0,
     true},
    {"IdNamingTheBaseFolder", {{"steps", {EXTRACT}}}, "./", "Empty dependency ID.", 0, false, "./"},
    {"IdEscapingTheBaseFolder",
     {{"steps", {EXTRACT}}},
     "../escape",
     "Unsafe package path.",
     0,
     false,
     "../escape"},
    {"HashMismatch",
     {{"detect", RAN},
      {"package",
       {{"url", LibraryServer::address("dependencies/pkg.zip")}, {"sha256", std::string(64, 'a')}}}},
     "item",
     "SHA-256 mismatch. The existing installation was not replaced.",
     1},
};

// Publishes the row's definition under its key, asks for its identity, and compares the outcome,
// the downloads and the files left behind.
TEST_P(EnsureTable, Outcome) {
    const EnsureCase& c = GetParam();
    Json definition = c.definition;
    // HashMismatch brings a package of its own, which must not be overwritten by the valid one.
    if (!c.no_package && !definition.contains("package")) {
        definition["package"] = package();
    }
    publish("dependencies", {{"unrelated", {{"package", package()}}}, {c.key, definition}});

    // Fixed to "item" whatever the row asks for. That works because the rows with another identity
    // all expect an error, so their folder is not compared.
    fs::path item = state->root / "dependencies" / "managed" / "item";
    if (c.error.empty()) {
        fs::path folder = packages->ensure("dependencies", Json(c.identity), job);
        // When detection already holds, nothing is installed and the folder may not exist, so
        // canonical could throw here.
        EXPECT_EQ(folder, fs::weakly_canonical(item));
    } else {
        try {
            packages->ensure("dependencies", Json(c.identity), job);
            ADD_FAILURE() << "expected: " << c.error;
        } catch (const std::exception& error) {
            // Only the text is compared, so a row does not pin down the exception's type.
            EXPECT_EQ(std::string(error.what()), c.error);
        }
    }
    EXPECT_EQ(downloads(), c.downloads);
    EXPECT_EQ(fs::exists(item / "ran.txt"), c.ran);
    // The script writes to its working folder, so a ran.txt here would mean the step with cwd
    // {data_dir} had been run.
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "ran.txt"));
    EXPECT_TRUE(entries_starting(temp(), "dependency-").empty())
        << "the download is removed however ensure ends";
}

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Definitions, EnsureTable, ::testing::ValuesIn(ENSURE_CASES),
                         [](const auto& info) { return info.param.name; });

// The first call's extracted files do not count as an installation when no detect rule is given,
// so the total rises from 1 to 2 with the second call.
TEST_F(PackagesTest, WithoutDetectionEveryCallDownloadsAndFailsAgain) {
    publish("dependencies", {{"item", {{"package", package()}, {"steps", {EXTRACT}}}}});
    for (int call = 1; call <= 2; ++call) {
        try {
            packages->ensure("dependencies", Json("item"), job);
            FAIL();
        } catch (const PackageError& error) {
            EXPECT_STREQ(error.what(), "Prerequisite is still missing after installation.");
        }
        EXPECT_EQ(downloads(), call);
    }
}

// A package hash that can never match is refused before the package is fetched.
TEST_F(PackagesTest, MalformedHashIsRefusedBeforeTheDownload) {
    // One hash is too short, one has the right 64 characters but no hexadecimal digits, and one is
    // empty.
    for (const std::string& sha : {std::string("abc"), std::string(64, 'z'), std::string()}) {
        Json malformed = package();
        malformed["sha256"] = sha;
        publish("dependencies", {{"item", {{"package", malformed}, {"steps", {EXTRACT}}}}});
        try {
            packages->ensure("dependencies", Json("item"), job);
            FAIL() << sha;
        } catch (const PackageError& error) {
            EXPECT_STREQ(error.what(), INVALID_HASH) << sha;
        }
        // Without this the next round would still see the manifest with the previous hash and test
        // the same value again.
        packages->clear_cache();
    }
    EXPECT_EQ(downloads(), 0);
}

TEST_F(PackagesTest, CleanDestinationEmptiesTheItemFolderFirst) {
    // The round without cleaning comes first and leaves its extracted files, so the second round
    // starts from a filled folder.
    for (bool clean : {false, true}) {
        fs::path item = state->root / "dependencies" / "managed" / "item";
        write_file(item / "stale.txt", "old");
        Json step = {{"type", "extract_zip"}};
        if (clean) {
            step["clean_destination"] = 1;  // any truthy value
        }
        publish("dependencies",
                {{"item",
                  {{"package", package()},
                   {"detect", {{"type", "file_exists"}, {"path", "{install_dir}/readme.txt"}}},
                   {"steps", {step}}}}});
        packages->clear_cache();
        // Makes detection fail so that the package is installed again. In the first round the file
        // does not exist yet, and fs::remove then just returns false.
        fs::remove(item / "readme.txt");
        packages->ensure("dependencies", Json("item"), job);
        // Extraction alone keeps files the archive does not know, so stale.txt survives the first
        // round and is gone after the second.
        EXPECT_EQ(fs::exists(item / "stale.txt"), !clean);
        EXPECT_EQ(read_file(item / "readme.txt"), "prerequisite");
        // Execute permission comes from the archive.
        EXPECT_NE(fs::status(item / "setup.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
    }
}

TEST_F(PackagesTest, DetectionExpandsEnvironmentVariablesAndPlaceholders) {
    // Must be set before ensure is called, since the detect paths are expanded from the process
    // environment.
    ScopedEnv env("OXLE_TEST_PREREQ", (dir.path() / "elsewhere").string());
    fs::create_directories(dir.path() / "elsewhere" / "sdk");
    write_file(state->root / "marker.txt", "x");
    publish(
        "dependencies",
        {{"braced",
          {{"package", package()},
           {"detect", {{"type", "dir_exists"}, {"path", "${OXLE_TEST_PREREQ}/sdk"}}}}},
         {"plain",
          {{"package", package()}, {"detect", {{"type", "dir_exists"}, {"path", "$OXLE_TEST_PREREQ/sdk"}}}}},
         {"data",
          {{"package", package()}, {"detect", {{"type", "file_exists"}, {"path", "{data_dir}/marker.txt"}}}}},
         {"folder-not-file",
          {{"package", package()},
           {"detect", {{"type", "file_exists"}, {"path", "$OXLE_TEST_PREREQ/sdk"}}},
           {"steps", Json::array()}}}});
    for (const char* id : {"braced", "plain", "data"}) {
        EXPECT_NO_THROW(packages->ensure("dependencies", Json(id), job)) << id;
    }
    EXPECT_EQ(downloads(), 0);
    // sdk exists but is a folder, so file_exists does not hold. The package is fetched, there are
    // no steps to run, and the item is still missing.
    EXPECT_THROW(packages->ensure("dependencies", Json("folder-not-file"), job), PackageError);
    EXPECT_EQ(downloads(), 1);
}

struct ExpansionCase {
    const char* text;
    bool windows;
    const char* expected;
};

// The platform is an argument and the environment a function, so both sets of rules are checked on
// every system and real variables play no part.
TEST(ExpandVariables, PlatformRules) {
    EnvironmentLookup lookup = [](const std::string& name) -> std::optional<std::string> {
        if (name == "LOCALAPPDATA") {
            return std::string("C:\\Users\\me\\AppData\\Local");
        }
        if (name == "HOME") {
            return std::string("/home/me");
        }
        // No value means the variable is unset, and its reference must then stay in the text
        // unchanged rather than become empty.
        return std::nullopt;
    };
    // A bare $ takes the longest name it can, so "$HOMEx" asks for HOMEx and stays, while braces
    // end the name and "${HOME}x" becomes /home/mex. The percent form counts only with `windows`
    // set, where the $ form works too. An unset name does not stop the scan: in
    // "%UNSET%\%LOCALAPPDATA%" the second variable is still replaced. A lone % or $ and an
    // unclosed "${" are plain text.
    const ExpansionCase cases[] = {
        {"$HOME/x", false, "/home/me/x"},
        {"${HOME}x", false, "/home/mex"},
        {"$HOMEx", false, "$HOMEx"},
        {"$UNSET/x", false, "$UNSET/x"},
        {"${UNSET}/x", false, "${UNSET}/x"},
        {"%LOCALAPPDATA%\\Vendor", false, "%LOCALAPPDATA%\\Vendor"},
        {"%LOCALAPPDATA%\\Vendor", true, "C:\\Users\\me\\AppData\\Local\\Vendor"},
        {"$LOCALAPPDATA\\Vendor", true, "C:\\Users\\me\\AppData\\Local\\Vendor"},
        {"%UNSET%\\%LOCALAPPDATA%", true, "%UNSET%\\C:\\Users\\me\\AppData\\Local"},
        {"100% sure", true, "100% sure"},
        {"price $", false, "price $"},
        {"${", false, "${"},
        {"{install_dir}/$", false, "{install_dir}/$"},
    };
    for (const ExpansionCase& c : cases) {
        EXPECT_EQ(expand_variables(c.text, c.windows, lookup), c.expected) << c.text;
    }
}

TEST(ExpandPathText, PlaceholdersAfterVariables) {
    ScopedEnv env("OXLE_TEST_BRACES", "{data_dir}");
    // The values stand in the order install folder, data folder, temp folder.
    ExpansionPlaceholders values{"/a/item", "/a", "/a/temp"};
    // Placeholders are replaced as text. Joining the parts as paths would drop "/a/item/bin" when
    // the absolute "/a/temp" is appended.
    EXPECT_EQ(expand_path_text("{install_dir}/bin/{temp_dir}", values), fs::path("/a/item/bin//a/temp"));
    // A variable's value goes through the placeholder replacement too, as the
    // two expansions run one after the other.
    EXPECT_EQ(expand_path_text("$OXLE_TEST_BRACES/x", values), fs::path("/a/x"));
}

TEST_F(PackagesTest, ManifestIsFetchedOnceAndFetchedAgainAfterClearing) {
    publish("runtimes", {{"java8", {{"package", package()}, {"detect", {{"type", "all"}}}}}});
    EXPECT_EQ(packages->manifest("runtimes")["other"], 1);
    // An "all" rule without a list holds at once, so this uses the manifest but needs no package.
    packages->ensure("runtimes", Json("java8"), job);
    EXPECT_EQ(server.count("api/runtimes.json"), 1);

    // The administrator publishes a new version; after clearing it is used.
    publish("runtimes", {{"java8", {{"package", package()}, {"supported_os", {"windows"}}}}});
    // The new definition excludes linux, so success here proves that the kept manifest was used.
    EXPECT_NO_THROW(packages->ensure("runtimes", Json("java8"), job));
    packages->clear_cache();
    EXPECT_THROW(packages->ensure("runtimes", Json("java8"), job), PackageError);
    EXPECT_EQ(server.count("api/runtimes.json"), 2);
}

TEST_F(PackagesTest, FailedManifestFetchIsNotKept) {
    server.put("api/dependencies.json", LibraryServer::File{R"({"detail":"Server trouble."})", 500});
    EXPECT_THROW(packages->manifest("dependencies"), ApiError);
    publish("dependencies", {{"x", {{"package", package()}, {"detect", {{"type", "all"}}}}}});
    // There is no clear_cache() before this call: the error reply was not stored, so ensure asks
    // again and the count reaches 2.
    EXPECT_NO_THROW(packages->ensure("dependencies", Json("x"), job));
    EXPECT_EQ(server.count("api/dependencies.json"), 2);
}

TEST_F(PackagesTest, MalformedManifestsFailWithAClearMessage) {
    server.put("api/dependencies.json", "{not json");
    try {
        packages->manifest("dependencies");
        FAIL();
    } catch (const PackageError& error) {
        EXPECT_STREQ(error.what(), "The server's dependencies manifest is not valid JSON.");
    }
    // This is well-formed JSON, 100 arrays deep, so only the limit on nesting can refuse it. No
    // clearing is needed between these steps, because a manifest that failed to parse is not kept
    // either.
    server.put("api/dependencies.json", std::string(100, '[') + std::string(100, ']'));
    EXPECT_THROW(packages->manifest("dependencies"), PackageError) << "nesting beyond the cap is refused";
    // Valid JSON with the wrong list in it: the failure comes when ensure looks for
    // "dependencies".
    server.put_json("api/dependencies.json", Json{{"runtimes", Json::object()}});
    try {
        packages->ensure("dependencies", Json("x"), job);
        FAIL();
    } catch (const PackageError& error) {
        EXPECT_STREQ(error.what(), "The server's dependencies manifest has no dependencies list.");
    }
}

TEST_F(PackagesTest, ClearingDuringAFetchNeitherWaitsNorKeepsTheOlderDocument) {
    auto gate = std::make_shared<Gate>();
    LibraryServer::File file{Json{{"runtimes", {{"java8", {{"package", package()}}}}}}.dump()};
    // Atomic because the server thread sets it while the test thread polls it.
    std::atomic<bool> arrived{false};
    // The server has already copied the file when this runs, so the held reply carries the older
    // document whatever is published afterwards.
    file.before = [gate, &arrived] {
        arrived = true;
        gate->wait();
    };
    server.put("api/runtimes.json", file);

    auto fetch = std::async(std::launch::async, [&] { return packages->manifest("runtimes"); });
    // Clearing before the request has arrived would not exercise the overlap this test is about.
    ASSERT_TRUE(eventually([&] { return arrived.load(); }));
    packages->clear_cache();  // must return while the fetch is still held by the server
    gate->open();
    // The caller whose fetch was under way still receives the document it asked for; it is just
    // not stored for later calls.
    EXPECT_TRUE(fetch.get().contains("runtimes"));

    server.put_json("api/runtimes.json", Json{{"runtimes", Json::object()}});
    EXPECT_TRUE(packages->manifest("runtimes")["runtimes"].empty())
        << "the document fetched before clearing was not kept";
    // This repeat is answered from the kept document, so the total is 2: the held fetch and the
    // one after clearing.
    EXPECT_TRUE(packages->manifest("runtimes")["runtimes"].empty());
    EXPECT_EQ(server.count("api/runtimes.json"), 2);
}

TEST_F(PackagesTest, CancelDuringTheInstallerTakesEffectWhenItExits) {
    // The script reads this pipe before it writes ran.txt, so the installer stays blocked for as
    // long as the test holds the write end open.
    fs::path fifo = dir.path() / "installer.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    publish("dependencies", {{"item",
                              {{"package", package()},
                               {"detect", RAN},
                               {"steps", {EXTRACT, run_step({"0", fifo.string()}), {{"type", "verify"}}}}}}});

    // Runs on another thread because ensure does not return until the installer exits, and the
    // test has to act before that.
    auto result =
        std::async(std::launch::async, [&] { return packages->ensure("dependencies", Json("item"), job); });
    // Opening the write end succeeds once the installer has opened the read end.
    int fd = -1;
    ASSERT_TRUE(eventually([&] {
        // With O_NONBLOCK the open fails at once while there is no reader, so the loop can retry
        // up to its deadline; a blocking open would hang if the installer never started.
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    }));
    EXPECT_EQ(job.current_phase(), "running installer");
    EXPECT_EQ(job.current_detail(), RUNNING_INSTALLER_DETAIL);
    job.toggle_pause();
    EXPECT_FALSE(job.snapshot().paused) << "an installer cannot be paused";
    // Must come before the close: once the pipe is closed the installer exits with 0, and ensure
    // could return normally before the cancel is seen.
    job.cancel();
    ::close(fd);  // the installer reads end of file and exits 0
    EXPECT_THROW(result.get(), Cancelled);
    // The script writes ran.txt only after the pipe is closed, so the file shows that the cancel
    // did not kill the installer.
    EXPECT_TRUE(fs::exists(state->root / "dependencies" / "managed" / "item" / "ran.txt"))
        << "the installer finished";
    EXPECT_TRUE(entries_starting(temp(), "dependency-").empty());
}

}  // namespace
}  // namespace oxle
