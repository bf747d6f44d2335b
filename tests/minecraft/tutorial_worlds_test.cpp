// Tutorial world templates on real instance folders: an index, template
// archives built with the world data encoder and libzip, and real jobs on
// the job queue.
#include "minecraft/tutorial_worlds.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/jobs.hpp"
#include "package/extract.hpp"
#include "package/guard.hpp"
#include "package/verify.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"
#include "tutorial_template.hpp"

namespace oxle {
namespace {

namespace fs = std::filesystem;
namespace tw = tutorial_worlds;
using test::add_template;
using test::as_text;
using test::level_document;
using test::Member;
using test::message_of;
using test::read_file;
using test::TempFolder;
using test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The test fixture uses this id for the index and its entries, and passes it to available() and
// create(). Its "1.20.1" has to agree with the manifest's minecraft_version: a manifest saying
// "1.20" is refused with WRONG_VERSION.
constexpr const char* GAME = "minecraft-1.20.1";

// Every file and folder below `root` (relative, sorted) with file contents,
// so "nothing changed" compares whole trees.
std::map<std::string, std::string> tree(const fs::path& root) {
    // A map keeps the paths sorted, so comparing two trees does not depend on the order in which
    // the folder iterator returns entries.
    std::map<std::string, std::string> out;
    // The iterator would throw on a missing root. An empty map lets the NoInstance case, which
    // deletes the whole instance, still compare its saves before and after.
    if (!fs::exists(root)) return out;
    // By default this iterator does not descend into folder links, so a link leading outside adds
    // one entry and not the contents of its target.
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // fs::relative resolves links first, so a link is recorded under the path of its target,
        // which may start with "..".
        const std::string rel = fs::relative(item.path(), root).string();
        out[rel] = item.is_regular_file() ? read_file(item.path()) : std::string("<dir>");
    }
    return out;
}

// Reads a level document back from disk. A missing or non-string LevelName gives "(none)", so a
// bad document shows up as a readable mismatch in the calling test instead of a null dereference.
std::string level_name_of(const fs::path& level) {
    const std::string bytes = read_file(level);
    const Document document = unpack(byte_view(bytes));
    const Tag* name = get(document.root, {"Data", "LevelName"});
    return name && name->kind == TAG_STRING ? std::string(name->text()) : std::string("(none)");
}

// An installed Minecraft instance: manifest, game folder "game" with one
// existing save, and "world-templates" with two templates.
class Tutorial : public ::testing::Test {
  public:  // the case tables below change the set-up
    // Runs before each test and before the change function of a case. Archives are written first
    // because add_template hashes the finished ZIP for the entry; the manifest and index go to
    // disk last, once `entries` is filled.
    void SetUp() override {
        // "working_directory" is what places the saves in "game/saves" below the instance,
        // matching saves(). The case tables later edit or erase this field and
        // "minecraft_version".
        manifest = Json::parse(R"({"name": "Minecraft 1.20.1", "minecraft_version": "1.20.1",
                                  "working_directory": "game",
                                  "launch": {"classpath": ["client.jar"], "main_class": "net.minecraft.client.main.Main"}})");
        write_file(instance() / "game" / "saves" / "My World" / "level.dat",
                   as_text(level_document("My World")));
        // These three bytes are the UTF-8 snowman that the game writes to session.lock, so the
        // existing save looks like one that has been opened.
        write_file(instance() / "game" / "saves" / "My World" / "session.lock", "\xE2\x98\x83");
        // The members cover what a copy has to handle: two level documents to rename, a
        // session.lock to leave out, explicit folders, and a region file of 8192 bytes that
        // write_zip deflates while the small members are stored.
        const Json island = add_template(templates(), "island", GAME,
                                         {{"level.dat", as_text(level_document("Tutorial Island"))},
                                          {"level.dat_old", as_text(level_document("Tutorial Island"))},
                                          {"session.lock", "locked"},
                                          {"region/", ""},
                                          {"region/r.0.0.mca", std::string(8192, '\0')},
                                          {"data/", ""},
                                          {"data/map_0.dat", "map"}},
                                         "Tutorial Island");
        // This second template is the one the case tables damage or replace. It has no
        // level.dat_old, so copies made from it also show that the file is optional.
        const Json lab = add_template(templates(), "redstone-lab", GAME,
                                      {{"level.dat", as_text(level_document("Lab"))}, {"icon.png", "png"}},
                                      "Redstone Lab");
        // The order is relied on below: entries[0] is "island" and entries[1] is "redstone-lab".
        entries = Json::array({island, lab});
        save();
    }

    // The instance is a subfolder of the temporary folder, so tests can put siblings such as
    // "elsewhere" or "linked" outside the instance and still have them in a tree of dir.path().
    fs::path instance() const { return dir.path() / "Minecraft"; }
    fs::path templates() const { return instance() / "world-templates"; }
    fs::path saves() const { return instance() / "game" / "saves"; }

    // Writes the manifest, and the index from `entries` unless `index` was set.
    void save() {
        // Both documents are overwritten or created anew, so calling this after a case has deleted
        // or replaced one of them would undo that change.
        write_file(instance() / "instance.json", manifest.dump());
        // Once `index` is set, `entries` is ignored here. A case that needs both must change the
        // entries before building the index from them, or edit index["worlds"] directly.
        write_file(templates() / "index.json",
                   (index.is_null() ? test::template_index(GAME, entries) : index).dump());
    }

    // Saves-folder entries other than the existing save.
    std::vector<std::string> new_saves() const {
        // A build folder still lying in the saves folder would be listed too, so an empty result
        // also means that no copy is under way or left behind.
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(saves()))
            if (item.path().filename() != "My World") names.push_back(item.path().filename().string());
        // Directory iteration has no fixed order; sorting makes the result comparable with an
        // expected list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The job has an empty body and is never queued. Tests hand it straight to create(), so it
    // starts in phase "queued" and a later phase can come only from create(). Returning it as a
    // temporary builds it in the caller's variable, with no copy or move.
    static Job make_job() {
        return Job("tutorial:minecraft-1.20.1", "Tutorial copy \xC2\xB7 Minecraft", [](Job&) {});
    }

    TempFolder dir;
    Json manifest;
    Json entries;
    Json index;  // null: built from entries
};

TEST_F(Tutorial, ListsTemplatesInIndexOrder) {
    const std::vector<tw::Template> found = tw::available(instance(), GAME);
    // Asserted, not just expected, because the lines below index into the result.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id, "island");
    EXPECT_EQ(found[0].name, "Tutorial Island");
    EXPECT_EQ(found[0].source_java_version, "1.20.1");
    // The listed path has its links resolved, so the expected one goes through fs::canonical as
    // well; the system's temporary folder may itself be reached through a link.
    EXPECT_EQ(found[0].archive_path, fs::canonical(templates() / "island.zip"));
    EXPECT_EQ(found[0].sha256, sha256_file(templates() / "island.zip"));
    EXPECT_EQ(found[1].id, "redstone-lab");
    EXPECT_EQ(found[1].entry, entries[1]);
}

// The whole flow as the dialog runs it: a job on the real queue.
TEST_F(Tutorial, CreatesSaveThroughJobQueue) {
    // Taken before the job runs, to show afterwards that the neighbouring save kept its files and
    // contents.
    const auto before = tree(saves() / "My World");
    // These variables are declared outside the block that holds the queue, so they outlive it and
    // its callbacks can still use them while it is being destroyed.
    std::mutex mutex;
    std::condition_variable ended;
    int finished = 0;
    fs::path created;
    std::shared_ptr<Job> job;
    {
        // The callback counts under the mutex before it notifies. If the job ends before the test
        // starts waiting, the wait still sees finished == 1 and returns at once.
        JobQueue queue([&] {
            std::lock_guard guard(mutex);
            ++finished;
            ended.notify_all();
        });
        job =
            queue.add("tutorial:" + std::string(GAME), "Tutorial copy \xC2\xB7 Minecraft", [&](Job& running) {
                // The name carries two spaces in front and one behind; the checks below expect
                // "Castle of Glass" and the sparkles sign without them.
                created = tw::create(instance(), GAME, "island", "  Castle of Glass \xE2\x9C\xA8 ", running);
            });
        // Declared after the queue, so it is destroyed first and releases the mutex before the
        // queue goes. Otherwise a late callback could block on the mutex while the queue shuts
        // down.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(ended.wait_for(lock, test::HANG, [&] { return finished == 1; }));
    }
    const JobSnapshot snapshot = job->snapshot();
    ASSERT_EQ(snapshot.state, "complete") << snapshot.detail;
    // The detail shows the trimmed name, not the text as typed, followed by the full path of the
    // new save.
    EXPECT_EQ(snapshot.detail, "Created Castle of Glass \xE2\x9C\xA8 in " + created.string());

    EXPECT_EQ(created.parent_path(), fs::canonical(saves()));
    // The folder is named after the template id plus twelve lowercase hex digits. The world name
    // is not part of it, so characters in a world name never reach the file system.
    EXPECT_TRUE(std::regex_match(created.filename().string(), std::regex("Oxle-island-[0-9a-f]{12}")))
        << created.filename();
    EXPECT_EQ(level_name_of(created / "level.dat"), "Castle of Glass \xE2\x9C\xA8");
    // The backup document has to be renamed as well, or the old template name would return if the
    // game fell back to it.
    EXPECT_EQ(level_name_of(created / "level.dat_old"), "Castle of Glass \xE2\x9C\xA8");
    EXPECT_FALSE(fs::exists(created / "session.lock"));
    EXPECT_EQ(read_file(created / "region" / "r.0.0.mca"), std::string(8192, '\0'));
    EXPECT_EQ(read_file(created / "data" / "map_0.dat"), "map");
    // One new entry means that the temporary build folder is gone from the saves folder too, not
    // just that the save arrived.
    EXPECT_EQ(new_saves(), std::vector<std::string>{created.filename().string()});
    EXPECT_EQ(tree(saves() / "My World"), before);
    // The level document is what the game writes back: gzip with the rest of Data intact.
    const std::string bytes = read_file(created / "level.dat");
    const Document document = unpack(byte_view(bytes));
    // These values come from level_document(). Finding them unchanged shows that renaming rewrites
    // LevelName inside the existing Data compound instead of building a new one.
    EXPECT_EQ(get(document.root, {"Data", "SpawnX"})->integer(), -12);
    EXPECT_EQ(get(document.root, {"Data", "Version", "Name"})->text(), "1.20.1");
}

TEST_F(Tutorial, CreatesMissingSavesFolderAndTwoCopiesGetTheirOwnFolders) {
    // This removes "My World" as well, which is why the count further down is exactly two.
    fs::remove_all(saves());
    Job first = make_job(), second = make_job();
    const fs::path a = tw::create(instance(), GAME, "redstone-lab", "Lab", first);
    const fs::path b = tw::create(instance(), GAME, "redstone-lab", "Lab", second);
    // Template and world name are the same for both copies, so the folders can differ just in
    // their hex suffix.
    EXPECT_NE(a, b);
    EXPECT_EQ(a.parent_path(), b.parent_path());
    for (const fs::path& save : {a, b}) {
        EXPECT_EQ(level_name_of(save / "level.dat"), "Lab");
        EXPECT_EQ(read_file(save / "icon.png"), "png");
    }
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(saves())) names.push_back(item.path().filename().string());
    EXPECT_EQ(names.size(), 2u);
    for (const std::string& name : names) EXPECT_THAT(name, StartsWith("Oxle-redstone-lab-"));
    // With no queue around the job, nothing moves it on after create() returns, so the last phase
    // that create() reported stays visible.
    EXPECT_EQ(first.current_phase(), "committing");
    EXPECT_EQ(first.current_detail(), "Created Lab in " + a.string());
}

TEST_F(Tutorial, InstanceFolderIsResolvedThroughLinks) {
    const fs::path link = dir.path() / "linked";
    fs::create_directory_symlink(instance(), link);
    Job job = make_job();
    const fs::path save = tw::create(link, GAME, "redstone-lab", "Linked", job);
    // Passing the link must give the same parent as passing the real folder: the result lies in
    // the resolved saves folder and does not go through "linked".
    EXPECT_EQ(save.parent_path(), fs::canonical(saves()));
}

// ---- Index and entry checks -------------------------------------------------

struct IndexCase {
    // Becomes the last part of the test name, so it must be unique within the table and use only
    // letters, digits and underscores, as GoogleTest requires.
    const char* label;
    // Runs on the fixture after SetUp, so it starts from a valid instance and introduces the one
    // fault being tested.
    std::function<void(Tutorial&)> change;
    std::string message;  // the whole message, or its start when `prefix`
    bool prefix = false;
    // False for cases that edit files on disk themselves, because save() would write good
    // documents over the damage.
    bool rewrite = true;  // write the manifest and index documents after the change
};

class IndexRefusal : public Tutorial, public ::testing::WithParamInterface<IndexCase> {};

// Changes a copy, so the same entry can serve as the base for many others. A null value removes
// the key, which means this helper cannot store a JSON null.
Json entry_with(const Json& entry, const char* key, Json value) {
    Json copy = entry;
    if (value.is_null())
        copy.erase(key);
    else
        copy[key] = std::move(value);
    return copy;
}

// Many cases damage entries[1] while the test asks create() for "island", which is entries[0].
// They pin down that one bad entry refuses the whole index, not just its own template.
const IndexCase INDEX_CASES[] = {
    {"NoIndex", [](Tutorial& t) { fs::remove(t.templates() / "index.json"); }, tw::NO_INDEX, false, false},
    {"IndexIsFolder",
     [](Tutorial& t) {
         // The file has to go first, since a folder cannot be created under a name already taken.
         // The path then exists but is not a regular file, and is treated like a missing index.
         fs::remove(t.templates() / "index.json");
         fs::create_directory(t.templates() / "index.json");
     },
     tw::NO_INDEX, false, false},
    {"NoInstance", [](Tutorial& t) { fs::remove_all(t.instance()); }, tw::NO_INDEX, false, false},
    {"IndexOneByteTooLarge",
     [](Tutorial& t) {
         std::string text = test::template_index(GAME, t.entries).dump();
         // JSON allows trailing spaces, so the text stays valid and its size alone is at fault.
         // With 900 bytes of text this adds INDEX_LIMIT - 899 spaces, for a total of INDEX_LIMIT +
         // 1.
         text += std::string(tw::INDEX_LIMIT + 1 - text.size(), ' ');
         write_file(t.templates() / "index.json", text);
     },
     tw::INDEX_TOO_LARGE, false, false},
    {"NotJson", [](Tutorial& t) { write_file(t.templates() / "index.json", "{\"schema_version\": 1,"); },
     "[json.exception.parse_error", true, false},
    {"IndexNotObject", [](Tutorial& t) { t.index = t.entries; }, tw::NOT_AN_INDEX},
    {"SchemaTwo",
     [](Tutorial& t) { t.index = test::template_index(GAME, t.entries), t.index["schema_version"] = 2; },
     tw::WRONG_INDEX},
    {"SchemaAsText",
     [](Tutorial& t) { t.index = test::template_index(GAME, t.entries), t.index["schema_version"] = "1"; },
     tw::WRONG_INDEX},
    {"SchemaAsBoolean",
     [](Tutorial& t) { t.index = test::template_index(GAME, t.entries), t.index["schema_version"] = true; },
     tw::WRONG_INDEX},
    {"SchemaMissing",
     [](Tutorial& t) { t.index = test::template_index(GAME, t.entries), t.index.erase("schema_version"); },
     tw::WRONG_INDEX},
    {"IndexOfOtherGame", [](Tutorial& t) { t.index = test::template_index("minecraft-1.20", t.entries); },
     tw::WRONG_INDEX},
    {"InstanceOfOtherVersion", [](Tutorial& t) { t.manifest["minecraft_version"] = "1.20"; },
     tw::WRONG_VERSION},
    {"InstanceVersionNotText", [](Tutorial& t) { t.manifest["minecraft_version"] = 1.2; }, tw::WRONG_VERSION},
    {"NoInstanceManifest", [](Tutorial& t) { fs::remove(t.instance() / "instance.json"); },
     "Minecraft instance manifest was not found:\n", true, false},
    {"WorldsMissing",
     [](Tutorial& t) { t.index = test::template_index(GAME, t.entries), t.index.erase("worlds"); },
     tw::INVALID_LIST},
    {"WorldsEmpty", [](Tutorial& t) { t.entries = Json::array(); }, tw::INVALID_LIST},
    {"WorldsObject", [](Tutorial& t) { t.index = test::template_index(GAME, t.entries[0]); },
     tw::INVALID_LIST},
    {"TwentyOneWorlds",
     [](Tutorial& t) {
         Json many = Json::array();
         // The ids w0 to w20 are distinct and the entries are otherwise valid, so the refusal
         // comes from the length of the list and not from a repeated id. TwentyWorlds below is the
         // passing neighbour.
         for (int i = 0; i < 21; ++i) many.push_back(entry_with(t.entries[0], "id", "w" + std::to_string(i)));
         t.entries = many;
     },
     tw::INVALID_LIST},
    {"EntryNotObject", [](Tutorial& t) { t.entries[1] = "island"; }, tw::NOT_AN_ENTRY},
    {"IdTooLong", [](Tutorial& t) { t.entries[1]["id"] = std::string(41, 'a'); }, tw::INVALID_IDENTITY},
    {"IdUpperCase", [](Tutorial& t) { t.entries[1]["id"] = "Island"; }, tw::INVALID_IDENTITY},
    {"IdWithSpace", [](Tutorial& t) { t.entries[1]["id"] = "my island"; }, tw::INVALID_IDENTITY},
    {"IdEmpty", [](Tutorial& t) { t.entries[1]["id"] = ""; }, tw::INVALID_IDENTITY},
    {"IdMissing", [](Tutorial& t) { t.entries[1].erase("id"); }, tw::INVALID_IDENTITY},
    {"IdNotText", [](Tutorial& t) { t.entries[1]["id"] = 7; }, tw::INVALID_IDENTITY},
    {"IdRepeated", [](Tutorial& t) { t.entries[1]["id"] = "island"; }, tw::INVALID_IDENTITY},
    {"EntryOfOtherGame", [](Tutorial& t) { t.entries[1]["game_id"] = "minecraft-1.19"; }, tw::WRONG_GAME},
    {"EntryGameMissing", [](Tutorial& t) { t.entries[1].erase("game_id"); }, tw::WRONG_GAME},
    {"ChecksumShort", [](Tutorial& t) { t.entries[1]["sha256"] = std::string(63, 'a'); }, tw::NO_CHECKSUM},
    {"ChecksumNotHex", [](Tutorial& t) { t.entries[1]["sha256"] = std::string(63, 'a') + "g"; },
     tw::NO_CHECKSUM},
    {"ChecksumMissing", [](Tutorial& t) { t.entries[1].erase("sha256"); }, tw::NO_CHECKSUM},
    {"ChecksumNotText", [](Tutorial& t) { t.entries[1]["sha256"] = 12; }, tw::NO_CHECKSUM},
    {"ArchiveEscapes", [](Tutorial& t) { t.entries[1]["archive"] = "../x.zip"; }, UNSAFE_PATH},
    {"ArchiveAbsolute",
     [](Tutorial& t) { t.entries[1]["archive"] = (t.templates() / "redstone-lab.zip").string(); },
     UNSAFE_PATH},
    {"ArchiveWithDrive", [](Tutorial& t) { t.entries[1]["archive"] = "C:\\x.zip"; }, UNSAFE_PATH},
    {"ArchiveThroughLinkOutside",
     [](Tutorial& t) {
         write_file(t.dir.path() / "elsewhere" / "x.zip", "PK");
         // "out/x.zip" has no ".." and is relative, so it looks harmless as text. The escape shows
         // only once the link is resolved, hence OUTSIDE_ROOT here where the purely textual cases
         // expect UNSAFE_PATH.
         fs::create_directory_symlink(t.dir.path() / "elsewhere", t.templates() / "out");
         t.entries[1]["archive"] = "out/x.zip";
     },
     OUTSIDE_ROOT},
    {"ArchiveUpperCaseSuffix",
     [](Tutorial& t) {
         // The copy has the same bytes as the original, so the entry's checksum still matches and
         // the suffix is the only thing wrong.
         fs::copy_file(t.templates() / "redstone-lab.zip", t.templates() / "x.ZIP");
         t.entries[1]["archive"] = "x.ZIP";
     },
     tw::NO_ARCHIVE},
    {"ArchiveAbsent", [](Tutorial& t) { t.entries[1]["archive"] = "gone.zip"; }, tw::NO_ARCHIVE},
    {"ArchiveIsFolder",
     [](Tutorial& t) {
         // The name has the right suffix and exists, so this case reaches the check that the
         // archive is a regular file.
         fs::create_directory(t.templates() / "folder.zip");
         t.entries[1]["archive"] = "folder.zip";
     },
     tw::NO_ARCHIVE},
    {"ArchiveEmpty", [](Tutorial& t) { t.entries[1]["archive"] = ""; }, tw::NO_ARCHIVE},
    {"ArchiveMissing", [](Tutorial& t) { t.entries[1].erase("archive"); }, tw::NO_ARCHIVE},
    {"ArchiveNotText", [](Tutorial& t) { t.entries[1]["archive"] = Json::array({"x.zip"}); }, tw::NO_ARCHIVE},
};

TEST_P(IndexRefusal, ListingAndCreatingFailWithItsMessage) {
    const IndexCase& c = GetParam();
    c.change(*this);
    // Needed for cases that changed `manifest`, `entries` or `index` in memory; until this call
    // the disk still holds the valid documents from SetUp.
    if (c.rewrite) save();

    // Taken after the change, because a case may have removed the saves folder together with the
    // instance.
    const auto saves_before = tree(saves());
    const std::string listed = message_of([&] { tw::available(instance(), GAME); });
    Job job = make_job();
    // Listing and creating must refuse with the same message, so a dialog that lists first and a
    // job that creates later report a broken index alike.
    const std::string created = message_of([&] { tw::create(instance(), GAME, "island", "World", job); });
    if (c.prefix) {
        EXPECT_THAT(listed, StartsWith(c.message));
        EXPECT_THAT(created, StartsWith(c.message));
    } else {
        EXPECT_EQ(listed, c.message);
        EXPECT_EQ(created, c.message);
    }
    EXPECT_EQ(tree(saves()), saves_before);
    EXPECT_EQ(job.current_phase(), "queued");  // refused before any work
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexRefusal, ::testing::ValuesIn(INDEX_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Boundaries that pass ---------------------------------------------------

struct PassCase {
    const char* label;
    std::function<void(Tutorial&)> change;
    // The id passed to available() and create(). The two cases without a usable instance version
    // replace it to match the index they write.
    std::string game_id = GAME;
};

class IndexAccepted : public Tutorial, public ::testing::WithParamInterface<PassCase> {};

const PassCase PASS_CASES[] = {
    {"IndexOfExactlyTheLimit",
     [](Tutorial& t) {
         std::string text = test::template_index(GAME, t.entries).dump();
         // Same padding as in IndexOneByteTooLarge but one space fewer, so the file is exactly
         // INDEX_LIMIT bytes long and must be accepted.
         text += std::string(tw::INDEX_LIMIT - text.size(), ' ');
         write_file(t.templates() / "index.json", text);
     }},
    {"IndexWithByteOrderMark",
     [](Tutorial& t) {
         write_file(t.templates() / "index.json",
                    "\xEF\xBB\xBF" + test::template_index(GAME, t.entries).dump());
     }},
    {"TwentyWorlds",
     [](Tutorial& t) {
         // i runs from 2 to 19 and adds 18 entries to the existing two, which makes 20. The
         // additions share the redstone-lab archive and checksum under ids of their own.
         for (int i = 2; i < 20; ++i)
             t.entries.push_back(entry_with(t.entries[1], "id", "w" + std::to_string(i)));
         t.save();
     }},
    {"IdOfFortyCharacters",
     [](Tutorial& t) {
         // 38 letters plus "-9" give 40 characters, one fewer than the refused IdTooLong, and also
         // show that hyphens and digits are allowed.
         t.entries[1]["id"] = std::string(38, 'z') + "-9";
         t.save();
     }},
    {"UpperCaseChecksum",
     [](Tutorial& t) {
         std::string sha = t.entries[1]["sha256"];
         // Digits stay as they are and a to f become A to F, so the value is the same hash in
         // other letters.
         std::transform(sha.begin(), sha.end(), sha.begin(), ::toupper);
         t.entries[1]["sha256"] = sha;
         t.save();
     }},
    {"ArchiveInSubfolderWithBackslash",
     [](Tutorial& t) {
         fs::create_directory(t.templates() / "packs");
         fs::rename(t.templates() / "redstone-lab.zip", t.templates() / "packs" / "lab.zip");
         // The string holds a single backslash, which must be read as a folder separator. Renaming
         // leaves the bytes alone, so the old checksum still applies.
         t.entries[1]["archive"] = "packs\\lab.zip";
         t.save();
     }},
    {"NoInstanceVersionAcceptsAnyGame",
     [](Tutorial& t) {
         t.manifest.erase("minecraft_version");
         // Setting `index` stops save() from building one for GAME. The id of the index and that
         // of each entry must both equal the id passed in, so the loop below changes the entries
         // too.
         t.index = test::template_index("minecraft-anything", t.entries);
         for (Json& e : t.index["worlds"]) e["game_id"] = "minecraft-anything";
         t.save();
     },
     "minecraft-anything"},
    {"EmptyInstanceVersionAcceptsAnyGame",
     [](Tutorial& t) {
         // An empty version is to behave like a missing one: there is nothing to compare the game
         // id with, so "other" is accepted.
         t.manifest["minecraft_version"] = "";
         t.index = test::template_index("other", t.entries);
         for (Json& e : t.index["worlds"]) e["game_id"] = "other";
         t.save();
     },
     "other"},
    {"UnknownKeysIgnored",
     [](Tutorial& t) {
         t.entries[1]["thumbnail"] = {{"nested", true}};
         // A display name of the wrong type does not refuse the entry, unlike a wrong type for the
         // id, checksum or archive.
         t.entries[1]["name"] = 5;
         t.save();
     }},
};

TEST_P(IndexAccepted, ListsEveryEntry) {
    const PassCase& c = GetParam();
    c.change(*this);
    std::vector<tw::Template> found;
    ASSERT_NO_THROW(found = tw::available(instance(), c.game_id));
    // Picks the list that the change put on disk: the worlds of a custom index if one was set,
    // otherwise `entries`.
    const Json& listed = index.is_null() ? entries : index["worlds"];
    ASSERT_EQ(found.size(), listed.size());
    for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(found[i].id, listed[i]["id"]);
    Job job = make_job();
    // Listing does not prove that an entry can be used. Creating from the last one also opens its
    // archive and compares the checksum, which matters for the upper-case hash and the backslash
    // path.
    const fs::path save = tw::create(instance(), c.game_id, found.back().id, "Passed", job);
    EXPECT_EQ(level_name_of(save / "level.dat"), "Passed");
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexAccepted, ::testing::ValuesIn(PASS_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- World names ------------------------------------------------------------

std::string repeat(const std::string& piece, int times) {
    // `piece` may be several bytes long: 80 times a two-byte letter gives 160 bytes but 80 code
    // points, which is the difference the name limit is tested on.
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(WorldName, TrimsAndCountsCodePoints) {
    // The limit is 80 code points after trimming: 3 + 80 + 3 characters pass when the outer six
    // are spaces. Tabs and newlines are trimmed at the ends but refused inside, while DEL and
    // U+0085 are kept. The last three inputs are malformed UTF-8: a cut-off sequence, an overlong
    // form and a surrogate.
    const struct {
        std::string input;
        bool valid;
        std::string trimmed;
    } cases[] = {
        {"World", true, "World"},
        {"  \t World One \n", true, "World One"},
        {"\xC2\xA0\xE3\x80\x80Welt\xE2\x80\x83", true, "Welt"},  // no-break, ideographic and em spaces
        {repeat("\xC3\xA9", 80), true, repeat("\xC3\xA9", 80)},
        {"   " + repeat("x", 80) + "   ", true, repeat("x", 80)},
        {repeat("\xF0\x9F\x8C\x8D", 81), false, ""},
        {repeat("x", 81), false, ""},
        {"", false, ""},
        {"     ", false, ""},
        {"Tab\there", false, ""},
        {"Bell\x07", false, ""},
        {"Line\nbreak", false, ""},
        {"Del\x7F ok", true, "Del\x7F ok"},
        {"C1\xC2\x85inside", true, "C1\xC2\x85inside"},
        {"bad \xC3", false, ""},
        {"bad \xC0\xAF", false, ""},
        {"bad \xED\xA0\x80", false, ""},
    };
    for (const auto& c : cases) {
        std::string trimmed;
        EXPECT_EQ(tw::valid_world_name(c.input, &trimmed), c.valid) << c.input;
        // The trimmed text is compared for valid names only; for refused ones the table makes no
        // promise about what the output string holds.
        if (c.valid) {
            EXPECT_EQ(trimmed, c.trimmed) << c.input;
        }
    }
}

// ---- Refusals of create -----------------------------------------------------

struct CreateCase {
    const char* label;
    std::vector<Member> members;  // the template's archive ("lab" uses these when not empty)
    // May be null when the members or the arguments alone cause the refusal; the test checks for
    // that before calling it.
    std::function<void(Tutorial&)> change;
    std::string template_id = "redstone-lab";
    std::string name = "New World";
    // Follows the two defaulted fields, so a row has to spell out template id and name to reach
    // it, even when it uses their default values.
    std::string message;
    bool prefix = false;
};

class CreateRefusal : public Tutorial, public ::testing::WithParamInterface<CreateCase> {};

// Each row passes the index checks and fails later, inside create(). Rows that replace an archive
// also need a matching checksum, or HASH_MISMATCH would hide the refusal they are meant to reach.
const CreateCase CREATE_CASES[] = {
    {"UnknownTemplate", {}, nullptr, "volcano", "New World", tw::NOT_AVAILABLE},
    {"NameTooLong", {}, nullptr, "redstone-lab", repeat("\xC3\xA9", 81), tw::BAD_NAME},
    {"NameWithTab", {}, nullptr, "redstone-lab", "New\tWorld", tw::BAD_NAME},
    {"NameOfSpaces", {}, nullptr, "redstone-lab", "     ", tw::BAD_NAME},
    {"NameEmpty", {}, nullptr, "redstone-lab", "", tw::BAD_NAME},
    {"ChecksumDiffers",
     {},
     [](Tutorial& t) { t.entries[1]["sha256"] = sha256_file(t.templates() / "island.zip"); },
     "redstone-lab",
     "New World",
     HASH_MISMATCH},
    {"LevelOnlyInSubfolder",
     {{"World/", ""}, {"World/level.dat", as_text(level_document("x"))}},
     nullptr,
     "redstone-lab",
     "New World",
     tw::NO_LEVEL},
    {"LevelAsFolderOnly",
     {{"level.dat/", ""}, {"icon.png", "png"}},
     nullptr,
     "redstone-lab",
     "New World",
     tw::NO_LEVEL},
    {"TooManyMembers",
     [] {
         // The lambda is called on the spot and returns one level document plus 50000 empty files,
         // 50001 members in total. Their combined size is tiny, so TOO_BIG here comes from the
         // count.
         std::vector<Member> many{{"level.dat", as_text(level_document("x"))}};
         for (int i = 0; i < 50000; ++i) many.push_back({"f/" + std::to_string(i), ""});
         return many;
     }(),
     nullptr, "redstone-lab", "New World", tw::TOO_BIG},
    {"DeclaredSizeTooLarge",
     {},
     [](Tutorial& t) {
         // The header claims 2147483649 bytes, one more than 2 GiB, while the file itself is tiny.
         // The refusal therefore has to come from the declared size, before anything is unpacked.
         test::write_lying_zip(t.templates() / "redstone-lab.zip", "level.dat", 0x80000001u);
         t.entries[1]["sha256"] = sha256_file(t.templates() / "redstone-lab.zip");
     },
     "redstone-lab",
     "New World",
     tw::TOO_BIG},
    {"NotAZip",
     {},
     [](Tutorial& t) {
         write_file(t.templates() / "redstone-lab.zip", "not a zip at all");
         // Hashing the replaced file again gets it past the checksum comparison, so the failure
         // comes from opening it as a ZIP.
         t.entries[1]["sha256"] = sha256_file(t.templates() / "redstone-lab.zip");
     },
     "redstone-lab",
     "New World",
     "Could not read the tutorial archive: ",
     true},
    {"LevelNotNbt",
     {{"level.dat", "hello"}},
     nullptr,
     "redstone-lab",
     "New World",
     "NBT root must be a compound."},
    {"LevelTruncated",
     {{"level.dat", as_text(level_document("x")).substr(0, 20)}},
     nullptr,
     "redstone-lab",
     "New World",
     "Invalid or oversized compressed NBT."},
    {"LevelWithoutData",
     {{"level.dat", as_text(deflate_gzip(encode_document("", Tag{TAG_COMPOUND, Compound{}})))}},
     nullptr,
     "redstone-lab",
     "New World",
     "Java level.dat has no Data compound."},
    {"OldLevelBroken",
     {{"level.dat", as_text(level_document("x"))}, {"level.dat_old", std::string("\x0A\x00", 2)}},
     nullptr,
     "redstone-lab",
     "New World",
     "Truncated NBT data."},
    {"MemberEscapes",
     {{"level.dat", as_text(level_document("x"))}, {"../../escaped.txt", "x"}},
     nullptr,
     "redstone-lab",
     "New World",
     UNSAFE_PATH},
    {"MembersDuplicate",
     {{"level.dat", as_text(level_document("x"))}, {"Data/a.dat", "1"}, {"data/A.DAT", "2"}},
     nullptr,
     "redstone-lab",
     "New World",
     DUPLICATE_MEMBER},
    {"WorkingDirectoryEscapes",
     {},
     [](Tutorial& t) { t.manifest["working_directory"] = "../outside"; },
     "redstone-lab",
     "New World",
     UNSAFE_PATH},
    {"SavesLinkLeadsOutside",
     {},
     [](Tutorial& t) {
         fs::create_directories(t.dir.path() / "elsewhere");
         // The real folder must be removed before a link can take its name. Saves then resolve to
         // a sibling of the instance, where a new world must not be written.
         fs::remove_all(t.saves());
         fs::create_directory_symlink(t.dir.path() / "elsewhere", t.saves());
     },
     "redstone-lab",
     "New World",
     OUTSIDE_ROOT},
};

TEST_P(CreateRefusal, FailsWithItsMessageAndLeavesNothing) {
    const CreateCase& c = GetParam();
    // Replaces the archive and takes the new entry, checksum included. It runs before the change
    // function, so a row could still alter that entry; an empty list keeps the archive from SetUp.
    if (!c.members.empty())
        entries[1] = add_template(templates(), "redstone-lab", GAME, c.members, "Redstone Lab");
    if (c.change) c.change(*this);
    save();
    const auto instance_before = tree(instance());
    // Covers the siblings of the instance as well, where "../../escaped.txt", "../outside" or a
    // followed saves link could leave something behind.
    const auto outside_before = tree(dir.path());

    Job job = make_job();
    const std::string message = message_of([&] { tw::create(instance(), GAME, c.template_id, c.name, job); });
    if (c.prefix) {
        EXPECT_THAT(message, StartsWith(c.message));
    } else {
        EXPECT_EQ(message, c.message);
    }
    // No temporary folder, no new save, nothing changed anywhere.
    EXPECT_EQ(tree(instance()), instance_before);
    EXPECT_EQ(tree(dir.path()), outside_before);
    // The commit phase is the step that makes a save visible, so a refused copy must never have
    // reported it.
    EXPECT_NE(job.current_phase(), "committing");
}

INSTANTIATE_TEST_SUITE_P(Cases, CreateRefusal, ::testing::ValuesIn(CREATE_CASES),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Cancellation -----------------------------------------------------------

// Cancels the job as soon as it reports "extracting", while holding its lock so
// the extraction cannot pass another checkpoint in between; checks the private
// build folder on the way.
TEST_F(Tutorial, CancelDuringExtractionLeavesNothing) {
    std::vector<Member> members{{"level.dat", as_text(level_document("Big"))}};
    // Thousands of small members give the extraction plenty left to do after the first phase
    // report, so the cancel arrives well before the end.
    for (int i = 0; i < 3000; ++i)
        members.push_back({"region/part-" + std::to_string(i) + ".bin", std::string(64, 'r')});
    entries[1] = add_template(templates(), "redstone-lab", GAME, members, "Big");
    save();
    const auto before = tree(instance());

    Job job = make_job();
    std::string outcome;
    // The thread writes `outcome` and the test reads it after join(), so the string needs no lock.
    // Exceptions are caught inside because one leaving a thread function would end the whole
    // process.
    std::thread worker([&] {
        try {
            tw::create(instance(), GAME, "redstone-lab", "Cancelled World", job);
            outcome = "completed";
        } catch (const Cancelled& e) {
            outcome = std::string("cancelled: ") + e.what();
        } catch (const std::exception& e) {
            outcome = std::string("failed: ") + e.what();
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + test::HANG;
    bool seen = false;
    std::vector<fs::path> building;
    fs::perms building_perms{};
    while (!seen && std::chrono::steady_clock::now() < deadline) {
        // The phase is read directly under the job's own lock. cancel() is called below while this
        // thread still holds it, so the lock and cancel() must keep allowing that.
        std::unique_lock hold(job.lock);
        if (job.phase == "extracting") {
            seen = true;
            for (const auto& item : fs::directory_iterator(saves()))
                if (item.path().filename().string().starts_with(tw::TEMP_PREFIX))
                    building.push_back(item.path());
            // The permissions are read now because the folder is expected to be gone once the job
            // has been cancelled. The check for empty guards the index when no build folder was
            // found.
            if (!building.empty()) building_perms = fs::status(building[0]).permissions();
            job.cancel();
        } else if (job.phase == "committing") {
            break;  // too late: the test reports it below
        }
        // Released before yielding; otherwise the worker could hardly get the lock to report its
        // next phase.
        hold.unlock();
        std::this_thread::yield();
    }
    // Joined before the first assertion, since a failed ASSERT returns at once and destroying a
    // thread that is still joinable ends the process.
    worker.join();
    ASSERT_TRUE(seen) << "the job never reported extracting; outcome " << outcome;
    EXPECT_EQ(outcome, "cancelled: Cancelled by you.");
    ASSERT_EQ(building.size(), 1u);
    // The mask drops special bits such as set-group-id, which a folder can inherit from its
    // parent. What remains must be 0700: full access for the owner and none for others.
    EXPECT_EQ(building_perms & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(building[0]));
    EXPECT_EQ(tree(instance()), before);
}

// A pause before the new save is committed holds the job; resuming finishes it.
TEST_F(Tutorial, PauseHoldsTheCopyUntilResumed) {
    Job job = make_job();
    job.toggle_pause();  // paused from the start: the first checkpoint (while verifying) waits
    fs::path created;
    std::string failure;
    std::thread worker([&] {
        try {
            created = tw::create(instance(), GAME, "island", "Paused", job);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + test::HANG;
    // Waits for the phase, not the state: the job is paused from the start, so its state would not
    // show that the worker has reached create().
    while (job.current_phase() != "verifying" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // These two checks use EXPECT so that a failure still goes on to resume and join the worker;
    // returning here would leave it waiting at the checkpoint.
    EXPECT_EQ(job.current_state(), "paused");
    EXPECT_EQ(new_saves().size(), 0u);
    job.toggle_pause();
    worker.join();
    // An empty text means create() returned normally and `created` was set, so the path can be
    // used below.
    ASSERT_EQ(failure, "");
    EXPECT_EQ(level_name_of(created / "level.dat"), "Paused");
}

}  // namespace
}  // namespace oxle
