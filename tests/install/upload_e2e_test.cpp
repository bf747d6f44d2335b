// The administrator's upload loop end to end against the reference server:
// a package uploaded as a verified chunked upload on the job queue, published
// under the library, named by a new catalogue entry with its hash, and
// installed by a member.
#include "e2e_fixture.hpp"
#include "transport/endpoints.hpp"

namespace oxle::e2e {
namespace {

constexpr const char* UPLOADED = "downloads/linux/uploaded-caves.zip";

TEST_F(EndToEnd, UploadedPackagePublishedInTheCatalogueInstallsForAMember) {
    // The package: the demo's own build of a game for this computer, as a local file.
    const Json original = entry("lumen-caves");
    const std::string package = served(build_for(original).at("download"));
    const fs::path local = client / "uploaded-caves.zip";
    write_file(local, package);

    Transport admin_net(server->origin());
    admin_net.login(admin.first, admin.second);
    Json result;
    auto upload = run(std::string("upload:") + UPLOADED, "Upload · uploaded-caves.zip",
                      [&](Job& job) { result = admin_net.upload(local, UPLOADED, job); });
    ASSERT_EQ(upload->current_state(), PHASE_COMPLETE) << upload->current_detail();
    const std::string sha = sha256_hex(package);
    EXPECT_EQ(upload->current_detail(), std::string(UPLOADED) + "\nSHA-256: " + sha);
    EXPECT_EQ(result.value("state", ""), "complete");
    EXPECT_EQ(result.value("path", ""), UPLOADED);
    EXPECT_EQ(result.value("sha256", ""), sha);
    const JobSnapshot progress = upload->snapshot();
    EXPECT_EQ(progress.downloaded, package.size());
    EXPECT_EQ(progress.total, package.size());

    // Published under the library, and the pending upload released.
    EXPECT_EQ(served(endpoints::files(UPLOADED)), package);
    EXPECT_EQ(fs::file_size(data() / "library" / UPLOADED), package.size());
    const Json listed = admin_net.api(endpoints::admin_files("downloads/linux")).value().at("files");
    EXPECT_NE(std::find(listed.begin(), listed.end(),
                        Json{{"path", UPLOADED}, {"directory", false}, {"bytes", package.size()}}),
              listed.end())
        << listed.dump();
    EXPECT_EQ(admin_net.api(endpoints::ADMIN_UPLOADS).value(), Json::array());

    // A catalogue entry pointing at it with its hash, published by the administrator.
    Json game = original;
    game["id"] = "uploaded-caves";
    game["name"] = "Uploaded Caves";
    Json build = build_for(original);
    build["download"] = endpoints::files(UPLOADED);
    build["sha256"] = result.at("sha256");
    build["size"] = package.size();
    game["builds"] = Json{{"linux", build}};
    Json catalog = admin_net.api(endpoints::admin_document("catalog")).value();
    catalog["document"]["games"].push_back(game);
    admin_net.api(endpoints::admin_document("catalog"), "PUT",
                  Json{{"revision", catalog.at("revision")}, {"document", catalog.at("document")}});
    admin_net.logout();

    // The member sees it and installs exactly the package's files.
    catalogue = net->api("/api/v2/catalog").value().at("games");
    const Json published = entry("uploaded-caves");
    ASSERT_EQ(build_for(published).at("sha256"), sha);
    ASSERT_NO_FATAL_FAILURE(install_ok(published));
    EXPECT_EQ(tree_of(games_root() / "uploaded-caves"), zip_tree(package));
    EXPECT_TRUE(library->installed(published));
    expect_no_leftovers();
}

}  // namespace
}  // namespace oxle::e2e
