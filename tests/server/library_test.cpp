// Catalogue, collections and library files, against the real server program.
#include "support/demo_server.hpp"

#include <zip.h>

#include <fstream>
#include <set>

#include "state/state.hpp"

namespace oxle::test {
namespace {

using DemoLibrary = DemoServer;

// Works in two passes: the first walks the catalogue, checks covers and gathers builds of
// different shapes into one list, and the second downloads each build and compares it with the
// hash and size the catalogue gives for it.
TEST_F(DemoLibrary, CatalogueBuildsMatchTheServedPackages) {
    std::string token = server->login(member.first, member.second);
    EXPECT_EQ(server->call("GET", "/api/v2/catalog").status, 401);
    Reply r = server->call("GET", "/api/v2/catalog", token);
    ASSERT_EQ(r.status, 200);
    json games = r.value()["games"];
    ASSERT_GE(games.size(), 12u);

    std::set<std::string> ids, types, genres;
    std::vector<json> builds;
    for (const auto& g : games) {
        // insert() reports false in its second member when the id is already in the set, so a
        // duplicate fails at the entry that repeats it.
        EXPECT_TRUE(ids.insert(g["id"].get<std::string>()).second) << "duplicate id " << g["id"];
        types.insert(g.value("type", ""));
        // The first category stands for the entry's genre, so the array must not be empty when the
        // key is present.
        if (g.contains("categories")) genres.insert(g["categories"][0].get<std::string>());
        if (g.contains("builds")) {
            for (const auto& [os, b] : g["builds"].items()) {
                // A build is either one package per operating system or a set of variants keyed by
                // architecture. Whichever it is, the object pushed must carry download, sha256 and
                // size, which the second pass reads.
                if (b.contains("variants")) {
                    for (const auto& [arch, v] : b["variants"].items()) builds.push_back(v);
                } else {
                    builds.push_back(b);
                }
            }
        } else if (g.contains("download")) {
            builds.push_back(g);  // an older flat entry
        }
        if (g.contains("cover")) {
            Reply cover = server->call("GET", g["cover"], token);
            ASSERT_EQ(cover.status, 200) << g["cover"];
            // rfind with position 0 can match only at the very start, so this is a prefix test
            // that doesn't search the rest of the image.
            const bool png = cover.body.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
            const bool jpeg = cover.body.rfind("\xFF\xD8\xFF", 0) == 0;
            EXPECT_TRUE(png || jpeg) << g["cover"];
        }
    }
    EXPECT_TRUE(types.count("hosted") && types.count("steam"));
    EXPECT_GE(genres.size(), 5u);
    // A floor on the number gathered keeps the loop below from passing because it had little or
    // nothing to check.
    EXPECT_GE(builds.size(), 25u);
    for (const auto& b : builds) {
        SCOPED_TRACE(b["download"].get<std::string>());
        Reply file = server->call("GET", b["download"], token);
        ASSERT_EQ(file.status, 200);
        EXPECT_EQ(sha256_hex(file.body), b["sha256"]);
        EXPECT_EQ(file.body.size(), b["size"].get<std::size_t>());
        // The received length is compared with the header too, so a catalogue size that is right
        // can't hide a wrong Content-Length.
        EXPECT_EQ(file.body.size(), std::stoul(file.headers.find("Content-Length")->second));
        // A build that names no archive type counts as a zip, and zip files begin with the letters
        // PK.
        if (b.value("archive_type", "zip") == "zip") {
            EXPECT_EQ(file.body.substr(0, 2), "PK");
        }
    }
}

// Unpacking on Linux gives a runnable game only if the archive itself records the executable bit,
// so the test reads the stored mode rather than unpacking.
TEST_F(DemoLibrary, LinuxPackagesCarryAnExecutableScript) {
    std::string token = server->login(member.first, member.second);
    json games = server->call("GET", "/api/v2/catalog", token).value()["games"];
    for (const auto& g : games) {
        if (g["id"] != "starfall-drift") continue;
        json b = g["builds"]["linux"];
        Reply file = server->call("GET", b["download"], token);
        auto zip = dir.path() / "game.zip";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before zip_open reads it.
        std::ofstream(zip, std::ios::binary) << file.body;
        int error = 0;
        zip_t* archive = zip_open(zip.c_str(), ZIP_RDONLY, &error);
        ASSERT_NE(archive, nullptr);
        zip_int64_t index = zip_name_locate(archive, b["executable"].get<std::string>().c_str(), 0);
        // zip_name_locate gives -1 for a missing name. Stopping here keeps that value from being
        // cast to a huge unsigned index below.
        ASSERT_GE(index, 0);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, &opsys, &attributes);
        zip_close(archive);
        EXPECT_EQ(opsys, ZIP_OPSYS_UNIX);
        // For an entry made on Unix the upper 16 bits hold the file mode: 0100000 marks a regular
        // file and 0755 is rwxr-xr-x. The check of opsys above is what gives these bits that
        // meaning.
        EXPECT_EQ(attributes >> 16, 0100755u);
        return;
    }
    // Reached only when the loop found no matching entry, so a renamed or dropped game fails
    // instead of passing unchecked.
    FAIL() << "no starfall-drift entry";
}

TEST_F(DemoLibrary, CollectionsBelongToTheirAccount) {
    std::string token = server->login(member.first, member.second);
    std::string other = server->login(admin.first, admin.second);
    json list = server->call("GET", "/api/v2/collections", token).value();
    // The member starts with one collection, which is why the one created below is expected at
    // index 1.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Weekend picks");
    EXPECT_EQ(list[0]["games"].size(), 3u);
    EXPECT_TRUE(server->call("GET", "/api/v2/collections", other).value().empty());

    // Id 0 asks for a new collection: the answer is 201 and the list grows by one. The id to use
    // afterwards is read back from the list.
    ASSERT_EQ(
        server
            ->call("PUT", "/api/v2/collections/0", token, json{{"name", " Co-op "}, {"games", json::array()}})
            .status,
        201);
    list = server->call("GET", "/api/v2/collections", token).value();
    ASSERT_EQ(list.size(), 2u);
    json created = list[1];
    // Spaces around a name are kept as sent, while a name of nothing but spaces is refused further
    // down.
    EXPECT_EQ(created["name"], " Co-op ");
    std::string path = "/api/v2/collections/" + std::to_string(created["id"].get<int>());

    json body{{"name", "Co-op nights"}, {"games", {"ember-keep", "dune-runners"}}};
    EXPECT_EQ(server->call("PUT", path, token, body).status, 200);
    // Another account gets 404 rather than 403, the same answer as for a collection that has been
    // deleted.
    EXPECT_EQ(server->call("PUT", path, other, body).status, 404);
    EXPECT_EQ(server->call("DELETE", path, other).status, 404);
    list = server->call("GET", "/api/v2/collections", token).value();
    EXPECT_EQ(list[1]["name"], "Co-op nights");
    // Two bare strings in braces make a JSON array. The library would build an object only if each
    // element were itself a pair starting with a string.
    EXPECT_EQ(list[1]["games"], json({"ember-keep", "dune-runners"}));

    // In turn: a blank name, no name, games given as a string, and games holding numbers instead
    // of strings.
    for (const json& bad : {json{{"name", "   "}}, json{{"games", json::array()}},
                            json{{"name", "x"}, {"games", "a"}}, json{{"name", "x"}, {"games", {1, 2}}}}) {
        EXPECT_EQ(server->call("PUT", path, token, bad).status, 400) << bad.dump();
    }
    EXPECT_EQ(server->call("DELETE", path, token).status, 204);
    EXPECT_EQ(server->call("DELETE", path, token).status, 404);
    EXPECT_EQ(server->call("GET", "/api/v2/collections", token).value().size(), 1u);
}

TEST_F(DemoLibrary, FilesStayInsideTheLibrary) {
    std::string token = server->login(member.first, member.second);
    auto library = data() / "library";
    std::ofstream(dir.path() / "secret.txt") << "secret-content";
    std::filesystem::create_directories(library / "docs");
    std::ofstream(library / "docs" / "hello world.txt") << "hello";
    // Two links lead out of the library, one to a file and one to a folder, and the third stays
    // inside. Only the last may be followed, so the target decides, not the fact of being a link.
    std::filesystem::create_symlink(dir.path() / "secret.txt", library / "docs" / "escape.txt");
    std::filesystem::create_symlink(dir.path(), library / "docs" / "outside");
    std::filesystem::create_symlink(library / "docs" / "hello world.txt", library / "docs" / "alias.txt");

    struct Case {
        const char* query;
        int status;
    };
    // The statuses follow a pattern: 400 for a path whose text is malformed, 403 for a well-formed
    // one that resolves outside the library, and 404 for one that names no file. Both + and %20
    // stand for a space.
    const std::vector<Case> cases = {
        {"docs%2Fhello+world.txt", 200},
        {"docs/hello%20world.txt", 200},
        {"docs%2Falias.txt", 200},             // a link that stays inside
        {"docs%2Fescape.txt", 403},            // a link that leaves
        {"docs%2Foutside%2Fsecret.txt", 403},  // through a linked folder
        {"..%2Fsecret.txt", 400},
        {"docs%2F..%2F..%2Fsecret.txt", 400},
        {"%2Fetc%2Fpasswd", 400},
        {"docs%5Chello+world.txt", 400},     // backslash
        {"docs%2F%2Fhello+world.txt", 400},  // empty component
        {"docs%2F.%2Fhello+world.txt", 400},
        {"docs%2Fhello+world.txt%00.png", 400},
        {"", 400},
        {"docs", 404},  // a folder is not a file
        {"docs%2Fmissing.txt", 404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Reply r = server->call("GET", std::string("/api/v2/files?path=") + c.query, token);
        ASSERT_EQ(r.status, c.status) << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "hello");
            EXPECT_EQ(r.headers.find("Content-Length")->second, "5");
        } else {
            // The secret must stay out of error bodies as well, not just out of successful
            // answers.
            EXPECT_EQ(r.body.find("secret-content"), std::string::npos);
            EXPECT_EQ(r.detail().find("<no detail"), std::string::npos);
        }
    }
    // Leaving the parameter out is answered like giving it empty.
    EXPECT_EQ(server->call("GET", "/api/v2/files", token).status, 400);
    // The file exists and its path is good, so the missing token is the one reason for this
    // refusal.
    EXPECT_EQ(server->call("GET", "/api/v2/files?path=docs%2Fhello+world.txt").status, 401);
}

TEST_F(DemoLibrary, UnknownOperationsAnswerWithADetail) {
    std::string token = server->login(member.first, member.second);
    Reply r = server->call("GET", "/api/v2/no-such-thing", token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.detail(), "The requested item was not found.");
}

}  // namespace
}  // namespace oxle::test
