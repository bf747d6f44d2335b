// Administered documents end to end: revisions, refusals, backups, restore,
// what members receive after a publish, and the status figures.
#include "support/demo_server.hpp"

#include <chrono>
#include <fstream>

namespace oxle::test {
namespace {

using Documents = DemoServer;

// The trailing slash lets a test append a document name, and after it /backups or /restore.
const std::string DOCS = "/api/v2/admin/documents/";

// A GoogleTest ASSERT cannot be used in a function that returns a value, so a failed read is
// recorded with EXPECT and yields an empty object. A caller that then converts the absent revision
// to an integer gets an exception, which ends its test.
json record(ServerProcess& server, const std::string& token, const std::string& name) {
    Reply r = server.call("GET", DOCS + name, token);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.value() : json::object();
}

// The reply goes back unchecked because the tests expect refusals as often as success. The
// revision must be the one the server currently holds, or the answer is 409.
Reply publish(ServerProcess& server, const std::string& token, const std::string& name, std::int64_t revision,
              const json& document) {
    return server.call("PUT", DOCS + name, token, json{{"revision", revision}, {"document", document}});
}

TEST_F(Documents, PublishChecksRevisionAndMembersSeeItAtOnce) {
    std::string token = server->login(admin.first, admin.second);
    std::string member_token = server->login(member.first, member.second);
    json catalog = record(*server, token, "catalog");
    ASSERT_TRUE(catalog["document"].is_object());
    std::int64_t revision = catalog["revision"];

    // This is a copy, so catalog["document"] keeps the original for the stale publish further
    // down.
    json document = catalog["document"];
    document["games"].push_back(json{{"id", "fresh-entry"}, {"name", "Fresh entry"}});
    Reply first = publish(*server, token, "catalog", revision, document);
    ASSERT_EQ(first.status, 200) << first.body;
    std::int64_t next = first.value()["revision"];
    // A publish moves the revision by exactly one. From 5, the first publish gives 6, the stale
    // one sent with 5 changes nothing, and the next one sent with 6 gives 7.
    EXPECT_EQ(next, revision + 1);

    Reply members = server->call("GET", "/api/v2/catalog", member_token);
    ASSERT_EQ(members.status, 200);
    EXPECT_EQ(members.value()["games"].back()["id"], "fresh-entry");

    // A second editor still holding the old revision is refused and told what to do.
    Reply stale = publish(*server, token, "catalog", revision, catalog["document"]);
    // The document sent is the unmodified original, so the old revision is the one thing there is
    // to refuse.
    EXPECT_EQ(stale.status, 409);
    EXPECT_NE(stale.detail().find("Reopen the editor"), std::string::npos) << stale.detail();
    // Two publishes in a row from one editor, each with the revision it got back.
    Reply again = publish(*server, token, "catalog", next, document);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.value()["revision"], next + 1);

    // A manifest publish reaches the file members read.
    json runtimes = record(*server, token, "runtimes");
    // The edit adds a key and leaves the runtimes list alone, so the member's file can be checked
    // for both the new note and the untouched list.
    json changed = runtimes["document"];
    changed["note"] = "changed by the editor";
    ASSERT_EQ(publish(*server, token, "runtimes", runtimes["revision"], changed).status, 200);
    Reply file = server->call("GET", "/api/v2/files?path=api%2Fruntimes.json", member_token);
    ASSERT_EQ(file.status, 200);
    EXPECT_EQ(file.value()["note"], "changed by the editor");
    EXPECT_EQ(file.value()["runtimes"], runtimes["document"]["runtimes"]);

    Reply events = server->call("GET", "/api/v2/admin/audit", token);
    int published = 0;
    // The comparison adds 1 or 0. The three events are the two accepted catalogue publishes and
    // the runtimes one; the stale attempt must leave no such event.
    for (const auto& e : events.value()) published += e["action"] == "document_published";
    EXPECT_EQ(published, 3);
}

TEST_F(Documents, NamesAndRolesAreChecked) {
    std::string token = server->login(admin.first, admin.second);
    std::string member_token = server->login(member.first, member.second);
    for (const char* name : {"catalog", "dependencies", "runtimes"}) {
        json r = record(*server, token, name);
        EXPECT_TRUE(r["revision"].is_number_integer()) << name;
        EXPECT_TRUE(r["document"].is_object()) << name;
        EXPECT_EQ(server->call("GET", DOCS + name, member_token).status, 403) << name;
        // An empty object would fail the catalogue's own shape check with 400, so getting 403
        // shows that the role is judged before the content.
        EXPECT_EQ(publish(*server, member_token, name, 1, json::object()).status, 403) << name;
    }
    // Document names match exactly: a file suffix or a different letter case makes an unknown
    // name, and an administrator gets 404 for it.
    for (const char* name : {"users", "catalog.json", "Catalog"}) {
        EXPECT_EQ(server->call("GET", DOCS + name, token).status, 404) << name;
        EXPECT_EQ(publish(*server, token, name, 0, json::object()).status, 404) << name;
    }
}

TEST_F(Documents, PublishesThatWouldBreakClientsAreRefused) {
    std::string token = server->login(admin.first, admin.second);
    std::int64_t revision = record(*server, token, "catalog")["revision"];
    struct Case {
        const char* name;
        json document;
        int status;
        const char* detail_part;
    };
    // The padding alone is 8388608 bytes and the games list is valid, which leaves size as the
    // sole reason for the 413.
    json big{{"games", json::array()}, {"padding", std::string(8u << 20, 'x')}};
    // json::array is spelled out because plain braces around pairs would build an object. Entries
    // count from 1, so in the list a, b, a the repeated id is reported at entry 3, the later of
    // the two.
    const std::vector<Case> cases = {
        {"array", json::array(), 400, "JSON object"},
        {"text", json("games"), 400, "JSON object"},
        {"games missing", json::object(), 400, "\"games\""},
        {"games not a list", json{{"games", json::object()}}, 400, "\"games\""},
        {"entry not an object", json{{"games", json::array({json("x")})}}, 400, "entry 1 is not an object"},
        {"id missing", json{{"games", json::array({json{{"name", "A"}}})}}, 400, "no \"id\""},
        {"id not text", json{{"games", json::array({json{{"id", 5}}})}}, 400, "not text"},
        {"id twice", json{{"games", json::array({json{{"id", "a"}}, json{{"id", "b"}}, json{{"id", "a"}}})}},
         400, "entry 3"},
        {"over 8 MiB", big, 413, "8 MiB"},
    };
    // The revision sent is current for each case, so a 400 or 413 comes from the document and
    // cannot be a disguised 409.
    for (const auto& c : cases) {
        Reply r = publish(*server, token, "catalog", revision, c.document);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_NE(r.detail().find(c.detail_part), std::string::npos) << c.name << ": " << r.detail();
    }
    EXPECT_EQ(record(*server, token, "catalog")["revision"], revision);
    // Manifests take any object; only the shape of the catalogue is checked.
    json deps = record(*server, token, "dependencies");
    // The same value for "games" would be refused in the catalogue.
    EXPECT_EQ(publish(*server, token, "dependencies", deps["revision"], json{{"games", 3}}).status, 200);
    // The publish just above moved the revision by one. Without the + 1 this request would be
    // stale, and the array would not be what gets refused.
    EXPECT_EQ(publish(*server, token, "dependencies", deps["revision"].get<int>() + 1, json::array()).status,
              400);
    // A missing revision is an error of its own and is not read as 0.
    Reply no_revision = server->call("PUT", DOCS + "runtimes", token, json{{"document", json::object()}});
    EXPECT_EQ(no_revision.status, 400);
}

TEST_F(Documents, TheSizeLimitIsTheSizeOfWhatIsServed) {
    std::string token = server->login(admin.first, admin.second);
    std::int64_t revision = record(*server, token, "dependencies")["revision"];
    // This is the text the served record puts around the document. It holds revision + 1 because
    // the record is read after the publish, and the digits count: 34 bytes plus the number, so 35
    // for a one-digit revision.
    std::string envelope = "{\n  \"revision\": " + std::to_string(revision + 1) + ",\n  \"document\": \n}";
    // A document whose stored text is `bytes` long, as the server writes it.
    auto sized = [](std::size_t bytes) {
        json doc{{"padding", ""}};
        // With empty padding the indented text is 19 bytes, and each x adds one byte as it needs
        // no escaping; asking for 100 bytes gives 81 of them. The argument must be at least this
        // base, or the unsigned subtraction wraps around.
        std::size_t base = doc.dump(2).size();
        doc["padding"] = std::string(bytes - base, 'x');
        return doc;
    };
    const std::size_t limit = 8u << 20;
    // Exactly 8 MiB of document text is refused: its record would be over what clients read.
    Reply whole = publish(*server, token, "dependencies", revision, sized(limit));
    // Just the start of the body goes into the failure message, as a reply here can run to
    // megabytes.
    EXPECT_EQ(whole.status, 413) << whole.body.substr(0, 200);
    // Document and envelope together come to limit + 1, the smallest size that must be refused.
    // Both refusals leave the revision alone, so the accepted publish can reuse it and the
    // envelope length stays right.
    Reply over = publish(*server, token, "dependencies", revision, sized(limit - envelope.size() + 1));
    EXPECT_EQ(over.status, 413) << over.body.substr(0, 200);
    // The largest accepted document is served at exactly 8 MiB, and the manifest file within it.
    Reply fits = publish(*server, token, "dependencies", revision, sized(limit - envelope.size()));
    ASSERT_EQ(fits.status, 200) << fits.body.substr(0, 200);
    Reply served = server->call("GET", DOCS + "dependencies", token);
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.body.size(), limit);
    EXPECT_LE(std::filesystem::file_size(data() / "library" / "api" / "dependencies.json"), limit);
}

TEST_F(Documents, BackupsNewestFirstAndRestore) {
    std::string token = server->login(admin.first, admin.second);
    std::string member_token = server->login(member.first, member.second);
    json start = record(*server, token, "catalog");
    std::int64_t revision = start["revision"];
    // A publish turns the version it replaces into a backup. After three rounds the backups are,
    // newest first, edition 1, edition 0 and the demo catalogue, while edition 2 is live.
    for (int i = 0; i < 3; ++i) {
        json doc = start["document"];
        doc["edition"] = i;
        Reply r = publish(*server, token, "catalog", revision, doc);
        ASSERT_EQ(r.status, 200);
        revision = r.value()["revision"];
    }
    Reply list = server->call("GET", DOCS + "catalog/backups", token);
    ASSERT_EQ(list.status, 200);
    json backups = list.value();
    ASSERT_EQ(backups.size(), 3u);
    // The ids are compared as integers, since as text "10" would sort before "9".
    EXPECT_GT(backups[0]["id"].get<std::int64_t>(), backups[1]["id"].get<std::int64_t>());
    EXPECT_GT(backups[1]["id"].get<std::int64_t>(), backups[2]["id"].get<std::int64_t>());
    for (const auto& b : backups) {
        EXPECT_TRUE(b["created"].is_number_integer());
        EXPECT_GT(b["bytes"].get<std::int64_t>(), 0);
    }
    // The oldest backup is the demo catalogue as first published.
    std::string oldest = backups[2]["id"].dump();
    // The backup list gives ids as numbers, but the restore request carries the id as text, hence
    // the dump above.
    std::string restore = DOCS + "catalog/restore";
    // The backup id is valid here, so the stale revision alone causes the refusal. The two
    // requests after this one likewise have a single thing wrong: the backup id, then the role.
    EXPECT_EQ(
        server->call("POST", restore, token, json{{"revision", revision - 1}, {"backup", oldest}}).status,
        409);
    EXPECT_EQ(server->call("POST", restore, token, json{{"revision", revision}, {"backup", "999999"}}).status,
              404);
    EXPECT_EQ(
        server->call("POST", restore, member_token, json{{"revision", revision}, {"backup", oldest}}).status,
        403);
    Reply restored = server->call("POST", restore, token, json{{"revision", revision}, {"backup", oldest}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    // A restore counts as a new version and moves the revision forward; it does not bring back the
    // old number.
    EXPECT_EQ(restored.value()["revision"], revision + 1);
    json now = record(*server, token, "catalog");
    EXPECT_EQ(now["document"], start["document"]);
    EXPECT_EQ(server->call("GET", "/api/v2/catalog", member_token).value(), start["document"]);
    // The replaced version became a backup too, and an editor opened before the restore is stale.
    EXPECT_EQ(server->call("GET", DOCS + "catalog/backups", token).value().size(), 4u);
    // The revision variable still holds the number from before the restore, as an editor left open
    // would.
    EXPECT_EQ(publish(*server, token, "catalog", revision, start["document"]).status, 409);
    bool audited = false;
    for (const auto& e : server->call("GET", "/api/v2/admin/audit", token).value())
        audited = audited || e["action"] == "document_restored";
    EXPECT_TRUE(audited);
}

// Without --demo there are no printed accounts, so the administrator comes from the --admin flag
// and the password in the environment.
TEST(DocumentBackups, OnlyTheNewestAreKept) {
    TempFolder dir;
    ServerProcess server(dir.path() / "data",
                         {"--listen", "127.0.0.1:0", "--admin", "keeper", "--document-backups", "3"},
                         {{"OXLE_ADMIN_PASSWORD", "keeper password"}, {"OXLE_PBKDF2_ITERATIONS", "2000"}});
    std::string token = server.login("keeper", "keeper password");
    std::int64_t revision = record(server, token, "runtimes")["revision"];
    // A document nobody has published yet stands at revision 0, and the first publish has to send
    // that 0.
    EXPECT_EQ(revision, 0);
    for (int i = 0; i < 6; ++i) {
        Reply r = publish(server, token, "runtimes", revision, json{{"edition", i}});
        ASSERT_EQ(r.status, 200) << r.body;
        revision = r.value()["revision"];
    }
    json backups = server.call("GET", DOCS + "runtimes/backups", token).value();
    // Six publishes leave edition 5 live. The last three versions to be replaced are editions 4, 3
    // and 2, and the limit of 3 keeps just those.
    ASSERT_EQ(backups.size(), 3u);
    Reply restored = server.call("POST", DOCS + "runtimes/restore", token,
                                 json{{"revision", revision}, {"backup", backups[0]["id"].dump()}});
    ASSERT_EQ(restored.status, 200);
    // The newest backup was taken when edition 5 replaced edition 4, so restoring it brings 4
    // back.
    EXPECT_EQ(record(server, token, "runtimes")["document"], json({{"edition", 4}}));
    // No fixture tears this server down, so the test stops it and checks the exit code itself.
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(ServerStatus, TrueFigures) {
    TempFolder dir;
    ServerProcess server(
        dir.path() / "data",
        {"--listen", "127.0.0.1:0", "--demo", "--download-limit-kib", "256", "--max-upload-bytes", "1048576"},
        FAST_HASHING);
    auto admin = server.account("demo administrator: ");
    auto member = server.account("demo member: ");
    std::string token = server.login(admin.first, admin.second);
    EXPECT_EQ(server.call("GET", "/api/v2/admin/status", server.login(member.first, member.second)).status,
              403);
    Reply r = server.call("GET", "/api/v2/admin/status", token);
    ASSERT_EQ(r.status, 200);
    json s = r.value();
    // This literal has to change together with the version the server reports.
    EXPECT_EQ(s["version"], "2.0.0-preview.6");
    EXPECT_EQ(s["games"], server.call("GET", "/api/v2/catalog", token).value()["games"].size());
    json users = server.call("GET", "/api/v2/admin/users", token).value();
    // Comparing with the full user list works because no account has been disabled at this point.
    EXPECT_EQ(s["enabled_users"], users.size());
    // Any status other than resolved or declined counts as open, so a new kind of closed status
    // would have to be added to this condition.
    int open = 0;
    for (const auto& t : server.call("GET", "/api/v2/admin/tickets", token).value())
        open += t["status"] != "resolved" && t["status"] != "declined";
    EXPECT_EQ(s["open_tickets"], open);
    EXPECT_GT(s["library_free_bytes"].get<std::uint64_t>(), 0u);
    // The flag is given in KiB and the status reports bytes per second: 256 becomes 262144.
    EXPECT_EQ(s["download_limit_bps"], 256 * 1024);
    EXPECT_EQ(s["max_upload_bytes"], 1048576);
    // Zero is allowed because the server may have been up for less than a second.
    EXPECT_GE(s["uptime_seconds"].get<std::int64_t>(), 0);
    // Disabling an account is counted at once.
    for (const auto& u : users) {
        if (u["username"] == member.first) {
            ASSERT_EQ(
                server.call("PATCH", "/api/v2/admin/users/" + u["id"].dump(), token, json{{"enabled", false}})
                    .status,
                200);
        }
    }
    // The user list was fetched before the change, so its size is still the old total and the
    // expected figure is one less.
    EXPECT_EQ(server.call("GET", "/api/v2/admin/status", token).value()["enabled_users"], users.size() - 1);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace oxle::test

namespace oxle::test {
namespace {

// The ceiling holds for each download; only its lower bound on the time is asserted.
TEST(DownloadCeiling, EachDownloadIsPaced) {
    TempFolder dir;
    ServerProcess server(dir.path() / "data",
                         {"--listen", "127.0.0.1:0", "--demo", "--download-limit-kib", "64"}, FAST_HASHING);
    auto member = server.account("demo member: ");
    std::string token = server.login(member.first, member.second);
    std::string bytes(256 * 1024, '\0');
    // The values run from 0 to 250 and repeat every 251 bytes. As 251 does not divide a
    // power-of-two block size, a block that is lost, repeated or out of order shows up in the body
    // comparison.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 % 251);
    std::filesystem::create_directories(dir.path() / "data" / "library" / "downloads");
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before the download asks for it.
    std::ofstream(dir.path() / "data" / "library" / "downloads" / "paced.bin", std::ios::binary) << bytes;
    auto start = std::chrono::steady_clock::now();
    Reply r = server.call("GET", "/api/v2/files?path=downloads%2Fpaced.bin", token);
    // The measured time includes connecting and sending the request, which can only lengthen it
    // and so cannot break a lower bound. The head start covers 16 KiB, leaving 240 KiB at 64
    // KiB/s, or 3.75 s; the check at 3.5 leaves some slack.
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, bytes);
    // 256 KiB at 64 KiB/s with a quarter second of head start: at least 3.75 s.
    EXPECT_GE(seconds, 3.5);
    EXPECT_EQ(server.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace oxle::test
