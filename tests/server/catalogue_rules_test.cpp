// A catalogue publish through the real server refuses entries members could
// not use, naming the entry and the field, and keeps the published revision.
#include "support/demo_server.hpp"

namespace oxle::test {
namespace {

using CatalogueRules = DemoServer;

// The same path answers the GET that yields the revision and document and takes the PUT that
// publishes them.
const std::string CATALOG = "/api/v2/admin/documents/catalog";

// The baseline has to be valid as it stands: a case changes one field of it, so a refusal can be
// put down to that field. The last publish of the test sends it unchanged to prove this.
json good_entry() {
    return json{{"id", "checked-game"},
                {"name", "Checked game"},
                {"cover", "/api/v2/files?path=covers%2Fchecked.png"},
                {"builds",
                 {{"linux",
                   {{"download", "/api/v2/files?path=downloads%2Flinux%2Fchecked.zip"},
                    {"sha256", std::string(64, 'b')},
                    {"executable", "bin/checked"}}}}}};
}

TEST_F(CatalogueRules, PublishRefusesEntriesMembersCannotUse) {
    std::string token = server->login(admin.first, admin.second);
    Reply loaded = server->call("GET", CATALOG, token);
    ASSERT_EQ(loaded.status, 200) << loaded.body;
    const json start = loaded.value();
    const std::int64_t revision = start["revision"];
    const std::size_t demo_games = start["document"]["games"].size();
    ASSERT_GT(demo_games, 0u);
    // Entries are numbered from 1 and the test appends its entry after the demo games, so with 3
    // demo games the refusal must speak of "Entry 4".
    const std::string position = "Entry " + std::to_string(demo_games + 1);

    struct Case {
        const char* name;
        json::json_pointer pointer;
        json value;
        const char* field;
        const char* detail_part;
    };
    using P = json::json_pointer;
    // The field column is the pointer in dotted form: /builds/linux/sha256 is reported as
    // builds.linux.sha256. The last column is a fragment of the expected reason, so the rest of
    // the wording may change freely.
    const std::vector<Case> cases = {
        {"empty id", P("/id"), "", "id", "empty"},
        {"id over 128 bytes", P("/id"), std::string(129, 'i'), "id", "128 bytes"},
        {"id with a line break", P("/id"), "two\nlines", "id", "control character"},
        {"id with a separator", P("/id"), "~/x", "id", "separator"},
        {"id with a backslash", P("/id"), "a\\b", "id", "separator"},
        {"id \"..\"", P("/id"), "..", "id", "Unsafe package path."},
        {"download leaving the API", P("/builds/linux/download"), "/api/v2/../../etc/passwd",
         "builds.linux.download", "segment"},
        {"download as a bare path", P("/builds/linux/download"), "downloads/linux/checked.zip",
         "builds.linux.download", "library path"},
        {"download of a path the guard refuses", P("/builds/linux/download"), "/api/v2/files?path=..%2Fx",
         "builds.linux.download", "Unsafe package path."},
        {"cover over plain http", P("/cover"), "http://example.org/c.png", "cover", "http"},
        {"sha256 of 63 digits", P("/builds/linux/sha256"), std::string(63, 'b'), "builds.linux.sha256",
         "64 hexadecimal"},
        {"sha256 not hex", P("/builds/linux/sha256"), std::string(64, 'z'), "builds.linux.sha256",
         "64 hexadecimal"},
        {"size as text", P("/builds/linux/download_bytes"), "10 MB", "builds.linux.download_bytes",
         "whole number"},
        {"executable outside its folder", P("/builds/linux/executable"), "../../bin/sh",
         "builds.linux.executable", "Unsafe package path."},
    };
    // One revision serves the whole loop because a refused publish leaves it as it was. If a case
    // were accepted, the cases after it would be answered for their stale revision instead.
    for (const Case& c : cases) {
        json document = start["document"];
        json entry = good_entry();
        // Writing through a JSON pointer adds a key that is absent, which is how the
        // download_bytes case gets a field the baseline lacks.
        entry[c.pointer] = c.value;
        document["games"].push_back(entry);
        Reply r = server->call("PUT", CATALOG, token, json{{"revision", revision}, {"document", document}});
        EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
        const std::string detail = r.detail();
        // Searching backwards from offset 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(detail.rfind(position, 0), 0u) << c.name << ": " << detail;
        // The comma and colon around the field keep a short name such as "id" from matching inside
        // other words.
        EXPECT_NE(detail.find(std::string(", ") + c.field + ": "), std::string::npos)
            << c.name << ": " << detail;
        EXPECT_NE(detail.find(c.detail_part), std::string::npos) << c.name << ": " << detail;
    }
    // Nothing refused was published; members still get the demo catalogue.
    Reply after = server->call("GET", CATALOG, token);
    EXPECT_EQ(after.value()["revision"], revision);

    // Several problems: the first is named and the count told.
    json several = start["document"];
    // Each of the two entries carries one problem, an empty id and a short hash, which gives the
    // count of 2.
    json one = good_entry(), two = good_entry();
    one["id"] = "";
    two["id"] = "other";
    two["builds"]["linux"]["sha256"] = "short";
    several["games"].push_back(one);
    several["games"].push_back(two);
    Reply both = server->call("PUT", CATALOG, token, json{{"revision", revision}, {"document", several}});
    EXPECT_EQ(both.status, 400);
    EXPECT_NE(both.detail().find("2 problems in all"), std::string::npos) << both.detail();

    // The demo catalogue and a good entry pass the same rules.
    json fine = start["document"];
    fine["games"].push_back(good_entry());
    // The revision read at the start is still the current one here, since nothing before this was
    // accepted.
    Reply published = server->call("PUT", CATALOG, token, json{{"revision", revision}, {"document", fine}});
    EXPECT_EQ(published.status, 200) << published.body;
}

}  // namespace
}  // namespace oxle::test
