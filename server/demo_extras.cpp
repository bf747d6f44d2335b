// The demo library's prerequisite and Java runtime manifests with their
// packages, a Minecraft instance that runs on a stand-in Java, and covers of
// unusual shapes for the client's cover handling.
#include "demo_worlds.hpp"
#include "documents.hpp"
#include "images.hpp"
#include "library.hpp"
#include "packages.hpp"
#include "seed.hpp"

#include <algorithm>
#include <cstring>

namespace oxle::server {

namespace {

// The file must already be written, as hash and size are taken from the file in the library and so
// describe the archive that clients download.
json package_object(Context& ctx, const std::string& relative) {
    FileFacts facts = file_facts(ctx.library / relative);
    return json{{"url", library_file_address(relative)}, {"sha256", facts.sha256}, {"size", facts.size}};
}

// The "sh" delimiter is needed because the script itself contains a closing parenthesis followed
// by a quote, which would end a plain raw string. The text starts right after the opening
// parenthesis, since "#!" must be the first two bytes of the file.
const char* INSTALLER = R"sh(#!/bin/sh
# Installer of the demo prerequisite: leaves the marker its detection rule looks for.
here=$(cd "$(dirname "$0")" && pwd)
printf 'installed with arguments: %s\n' "$*" > "$here/installed.txt"
exit 0
)sh";

// Stands in for Java: the launcher sends its output to the launch log, so
// this records the command line there and exits.
const char* JAVA_STUB = R"sh(#!/bin/sh
echo "demo java runtime: started in $(pwd)"
for arg in "$@"; do
  echo "arg: $arg"
done
exit 0
)sh";

}  // namespace

// Each archive is written before package_object() measures it, and both manifests are complete
// before either is published.
void publish_manifests(Context& ctx) {
    std::string redist = "dependencies/managed/oxle-demo-redist.zip";
    // The modes are octal Unix modes: 0100755 is a regular file that may be executed, 0100644 one
    // that may not, and 040755 a folder. The installer needs the execute bits because a step runs
    // it directly.
    write_library_zip(ctx, redist,
                      {{"install.sh", INSTALLER, 0100755}, {"README.txt", "Demo prerequisite.\n", 0100644}});
    // The archive holds no installed.txt, so unpacking alone does not satisfy the detection rule;
    // the "run" step must have left that marker in the install folder before "verify" comes.
    json dependencies{{"dependencies",
                       {{"oxle-demo-redist",
                         {{"name", "Oxle Demo Redistributable"},
                          {"aliases", json::array({"demo-redist"})},
                          {"supported_os", json::array({"linux", "macos"})},
                          {"package", package_object(ctx, redist)},
                          {"detect", {{"type", "file_exists"}, {"path", "{install_dir}/installed.txt"}}},
                          {"steps", json::array({{{"type", "extract_zip"}, {"clean_destination", true}},
                                                 {{"type", "run"},
                                                  {"executable", "{install_dir}/install.sh"},
                                                  {"args", json::array({"--quiet"})},
                                                  {"success_codes", json::array({0})}},
                                                 {{"type", "verify"}},
                                                 {{"type", "delete_download"}}})}}}}}};

    std::string java = "dependencies/runtimes/java17-demo.zip";
    write_library_zip(ctx, java,
                      {{"bin/", "", 040755},
                       {"bin/java", JAVA_STUB, 0100755},
                       {"release", "JAVA_VERSION=\"17-demo\"\n", 0100644}});
    // Here the detected file, bin/java, comes out of the archive itself, so extracting is the only
    // step. The key "java17" is what the Minecraft instance below names as its runtime, so the two
    // must change together.
    json runtimes{{"runtimes",
                   {{"java17",
                     {{"name", "Demo Java 17 runtime"},
                      {"aliases", json::array({"17", "java-17"})},
                      {"supported_os", json::array({"linux", "macos"})},
                      {"package", package_object(ctx, java)},
                      {"detect", {{"type", "file_exists"}, {"path", "{install_dir}/bin/java"}}},
                      {"steps", json::array({{{"type", "extract_zip"}, {"clean_destination", true}}})}}}}}};

    // Both names decay to const char* in the pairs, which gives the list one element type although
    // the names differ in length.
    for (const auto& [name, doc] :
         {std::pair{"dependencies", dependencies}, std::pair{"runtimes", runtimes}}) {
        store_document(ctx, name, doc);
        // The same JSON goes into the library as api/dependencies.json and api/runtimes.json, so
        // the files agree with the stored documents.
        write_library_file(ctx, std::string("api/") + name + ".json", doc.dump(2) + "\n");
    }
}

// Writes the archive and the cover, then returns the catalogue entry; putting it into the
// catalogue is left to the caller.
json demo_minecraft_entry(Context& ctx) {
    const std::string id = "tutorial-island";
    // The manifest names no "minecraft_version": the client offers tutorial
    // worlds only when the catalogue id is "minecraft-" and that version, and
    // this entry's id is a name of its own.
    json instance{
        {"name", "Tutorial Island"},
        {"working_directory", "game"},
        {"runtime", {{"id", "java17"}, {"version", "17"}}},
        {"launch",
         {{"classpath", json::array({"libraries/oxle-demo-client.jar", "libraries/extra"})},
          {"main_class", "net.oxle.demo.TutorialIsland"},
          {"jvm_args", json::array({"-Xmx1G", "-Djava.library.path={natives_dir}"})},
          {"game_args", json::array({"--username", "{username}", "--gameDir", "{game_dir}", "--accessToken",
                                     "{session}", "--instance", "{instance_dir}"})}}}};
    // The paths must match the manifest above: the class path names the jar and the folder
    // libraries/extra, and the working directory is game/. The jar is just the end record of a ZIP
    // file, 4 signature bytes and 18 zero bytes, 22 in all. The zeros come from a std::string
    // because a plain literal would be cut at the first of them.
    std::vector<ZipMember> members = {
        {"instance.json", instance.dump(2) + "\n", 0100644},
        {"libraries/", "", 040755},
        {"libraries/oxle-demo-client.jar", "PK\x05\x06" + std::string(18, '\0'),
         0100644},  // an empty archive
        {"libraries/extra/", "", 040755},
        {"libraries/extra/README.txt", "Classpath folders count as present.\n", 0100644},
        {"game/", "", 040755},
        {"game/options.txt", "lang:en_us\nrenderDistance:8\n", 0100644},
    };
    // The list is not const, so that the members of the world templates can be moved in after the
    // instance's own files.
    for (auto& member : world_template_members(id)) members.push_back(std::move(member));
    std::string relative = "downloads/minecraft/tutorial-island.zip";
    write_library_zip(ctx, relative, members);
    // Read after the archive is written, so the hash and size in the entry are those of the
    // finished file.
    FileFacts facts = file_facts(ctx.library / relative);
    // One archive serves both systems: the entry lists this same object for Linux and macOS.
    json build{{"download", library_file_address(relative)},
               {"sha256", facts.sha256},
               {"size", facts.size},
               {"archive_type", "zip"}};
    std::string cover = "covers/tutorial-island.png";
    write_library_file(ctx, cover, cover_png(400, 592, {84, 150, 64}, 7));
    return json{{"id", id},
                {"name", "Tutorial Island"},
                {"type", "minecraft"},
                {"version", "1.20.1-oxle.2"},
                {"categories", json::array({"Sandbox"})},
                {"description",
                 "A Minecraft instance for learning the basics. Needs the demo Java 17 runtime, which "
                 "the client installs first; on this demo server Java is a stand-in that only writes "
                 "its command line into the launch log."},
                {"cover", library_file_address(cover)},
                {"builds", {{"linux", build}, {"macos", build}}},
                {"tutorial_worlds", true}};
}

// Changes the covers of games already in `games`, so the entries must have been added before. For
// an id that is not in the list the picture is still written, but no entry points to it.
void add_odd_covers(Context& ctx, json& games) {
    auto set_cover = [&](const std::string& id, const std::string& relative) {
        // Iterates by reference, since a copy would leave the catalogue unchanged.
        for (auto& g : games)
            if (g["id"] == id) g["cover"] = library_file_address(relative);
    };
    // More than three times as wide as high, where the Minecraft entry's cover is an upright 400 ×
    // 592.
    write_library_file(ctx, "covers/wide/pixel-pilots.png", cover_png(1200, 360, {230, 196, 60}, 3));
    set_cover("pixel-pilots", "covers/wide/pixel-pilots.png");
    // The opposite case, nearly six times as high as wide.
    write_library_file(ctx, "covers/tall/dune-runners.png", cover_png(240, 1400, {214, 170, 96}, 4));
    set_cover("dune-runners", "covers/tall/dune-runners.png");
    // 5000 × 4001 = 20,005,000 pixels: more than a client should decode for a cover.
    write_library_file(ctx, "covers/oversized/frost-tactics.png",
                       encode_png(5000, 4001, [](int y, std::uint8_t* row) {
                           // One colour per row, copied out in doubling blocks: 60 MB of pixels stay cheap.
                           row[0] = 150;
                           // Falls by one every 40 rows, from 200 in row 0 to 100 in row 4000, so
                           // it stays within a byte.
                           row[1] = static_cast<std::uint8_t>(200 - y / 40);
                           row[2] = 235;
                           // Starts from the one pixel set above and copies 3, 6, 12 bytes and so
                           // on, so each copy reads only finished bytes and never overlaps its
                           // target. A row has 15,000 bytes: the 13th copy starts at 12,288, and
                           // std::min cuts it to the remaining 2,712.
                           for (std::size_t done = 3, total = 5000 * 3; done < total; done *= 2)
                               std::memcpy(row + done, row, std::min(done, total - done));
                       }));
    set_cover("frost-tactics", "covers/oversized/frost-tactics.png");
    // A portrait cover stored landscape, a quarter turn from upright, with the
    // EXIF orientation that turns it back (as cameras write them).
    write_library_file(ctx, "covers/exif/harbor-lights.jpg", turned_cover_jpeg(400, 592, {70, 120, 180}, 5));
    // A client that ignores the orientation shows this cover lying on its side.
    set_cover("harbor-lights", "covers/exif/harbor-lights.jpg");
}

}  // namespace oxle::server
