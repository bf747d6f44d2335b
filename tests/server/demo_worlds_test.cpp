// The demo Minecraft entry's tutorial worlds, end to end: the member
// downloads the instance package from the real demo server, the client's
// package checks verify and extract it, and the client's tutorial module
// lists the templates and builds a fresh save from each.
#include "support/demo_server.hpp"

#include <fstream>
#include <set>

#include "jobs/jobs.hpp"
#include "minecraft/tutorial_worlds.hpp"
#include "minecraft/world_data.hpp"
#include "package/extract.hpp"
#include "package/verify.hpp"

namespace oxle::test {
namespace {

namespace fs = std::filesystem;
namespace tw = tutorial_worlds;

constexpr const char* GAME = "tutorial-island";

class DemoWorlds : public DemoServer {
  protected:
    void SetUp() override {
        DemoServer::SetUp();
        token = server->login(member.first, member.second);
        const json catalog = server->call("GET", "/api/v2/catalog", token).value();
        for (const auto& g : catalog["games"])
            if (g["id"] == GAME) entry = g;
        ASSERT_TRUE(entry.is_object()) << "no " << GAME << " in the demo catalogue";

        // Installed the way the client installs: download, SHA-256, checked extraction.
        const json build = entry["builds"]["linux"];
        Reply package = server->call("GET", build["download"], token);
        ASSERT_EQ(package.status, 200);
        const fs::path archive = dir.path() / "package.zip";
        std::ofstream(archive, std::ios::binary) << package.body;
        verify(archive, build["sha256"].get<std::string>(), nullptr);
        instance = dir.path() / "instance";
        extract(archive, instance, nullptr);
    }

    static std::string level_name(const fs::path& level) {
        const std::string bytes = read_file(level);  // the document may view these
        const Document document = unpack(byte_view(bytes));
        const Tag* name = get(document.root, {"Data", "LevelName"});
        return name && name->kind == TAG_STRING ? std::string(name->text()) : "(none)";
    }

    std::string token;
    json entry;
    fs::path instance;
};

TEST_F(DemoWorlds, CatalogueOffersTutorialWorldsAndThePackageListsBothTemplates) {
    EXPECT_EQ(entry["type"], "minecraft");
    EXPECT_EQ(entry["tutorial_worlds"], true);

    const std::vector<tw::Template> found = tw::available(instance, GAME);
    ASSERT_EQ(found.size(), 2u);
    std::set<std::string> ids;
    for (const tw::Template& t : found) {
        ids.insert(t.id);
        EXPECT_EQ(t.game_id, GAME);
        EXPECT_FALSE(t.name.empty()) << t.id;
        EXPECT_EQ(t.source_java_version, "1.20.1") << t.id;
        EXPECT_TRUE(fs::is_regular_file(t.archive_path)) << t.id;
        EXPECT_EQ(t.archive, t.id + ".zip");
    }
    EXPECT_EQ(ids.size(), 2u);
    // The index is for this entry only.
    EXPECT_THROW(tw::available(instance, "minecraft-1.20.1"), tw::TutorialError);
}

TEST_F(DemoWorlds, EachTemplateBecomesAFreshRenamedSave) {
    const std::vector<tw::Template> found = tw::available(instance, GAME);
    ASSERT_EQ(found.size(), 2u);
    const fs::path saves = instance / "game" / "saves";
    std::set<fs::path> made;
    for (const tw::Template& t : found) {
        SCOPED_TRACE(t.id);
        const std::string name = "My " + t.name;
        Job job("tutorial:" + std::string(GAME), "Tutorial copy \u00b7 Tutorial Island", [](Job&) {});
        const fs::path save = tw::create(instance, GAME, t.id, name, job);
        made.insert(save);

        EXPECT_EQ(save.parent_path(), fs::canonical(saves));
        EXPECT_TRUE(save.filename().string().starts_with("Oxle-" + t.id + "-")) << save;
        EXPECT_EQ(level_name(save / "level.dat"), name);
        EXPECT_EQ(level_name(save / "level.dat_old"), name);
        EXPECT_FALSE(fs::exists(save / "session.lock"));
        EXPECT_EQ(job.current_detail(), "Created " + name + " in " + save.string());

        // The world's terrain came along and reads as a region with chunk (0, 0).
        const std::string region = read_file(save / "region" / "r.0.0.mca");
        int chunks = 0;
        for (RegionChunk& chunk : region_chunks(byte_view(region))) {
            EXPECT_EQ(chunk.index, 0);
            EXPECT_EQ(get(chunk.root, {"xPos"})->integer(), 0);
            ++chunks;
        }
        EXPECT_EQ(chunks, 1);
    }
    EXPECT_EQ(made.size(), 2u);
    // Only the two new saves: no build folder is left behind.
    std::size_t entries = 0;
    for (const auto& item : fs::directory_iterator(saves)) {
        EXPECT_TRUE(made.count(item.path())) << item.path();
        ++entries;
    }
    EXPECT_EQ(entries, 2u);
}

}  // namespace
}  // namespace oxle::test
