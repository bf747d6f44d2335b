// The demo library's games: small native packages for Linux, Windows and
// macOS that record each start and exit, covers, and their catalogue entries.
#include "images.hpp"
#include "library.hpp"
#include "packages.hpp"
#include "seed.hpp"

#include <vector>

namespace oxle::server {

namespace {

// Builds the demo catalogue and, as it goes, writes the library files it points to. demo_catalog
// walks a fixed table of games: entry makes the fields they share and the cover, and native_build
// generates a launch script, zips it with sample data and describes the written ZIP. Special cases
// by id then give certain entries a different shape, so the catalogue covers per-architecture,
// single-file, Steam and flat forms. Files are written before they are described, because hash and
// size are taken from the file on disk.
struct DemoGame {
    // Also the stem of the cover, package and script file names and the key for the special cases
    // in demo_catalog. Two games sharing an id would write to the same paths.
    const char* id;
    const char* name;
    const char* version;
    const char* genre;
    Rgb colour;
    const char* description;
};

// The name and system are pasted into double-quoted shell strings, so they must hold no quotes,
// backquotes or dollar signs. The message is passed to printf as an argument to '%s\n', so a
// percent sign in the launch arguments is printed as it is. The log path comes from $0, which
// keeps launches.log beside the script whatever the working directory.
std::string unix_script(const DemoGame& game, const char* os) {
    return std::string("#!/bin/sh\n# ") + game.name + " (demo build for " + os +
           "): notes each start beside itself, then exits.\n"
           "here=$(cd \"$(dirname \"$0\")\" && pwd)\n"
           "printf '%s\\n' \"" +
           game.name + " started on " + os +
           " with arguments: $*\" >> \"$here/launches.log\"\n"
           "echo \"" +
           game.name +
           " is a demo game of the Oxle demo library.\"\n"
           "exit 0\n";
}

// Batch counterpart of unix_script, with CRLF line ends. %~dp0 already ends in a backslash, so
// launches.log follows it without a separator.
std::string windows_script(const DemoGame& game) {
    return std::string("@echo off\r\nrem ") + game.name + " (demo build for windows)\r\n" + "echo " +
           game.name + " started on windows with arguments: %* >> \"%~dp0launches.log\"\r\n" + "echo " +
           game.name + " is a demo game of the Oxle demo library.\r\n";
}

// Any system other than windows and macos gets the .sh name, so a new one needs its own case here
// if that does not suit it.
std::string executable_for(const DemoGame& game, const std::string& os) {
    if (os == "windows") return std::string(game.id) + ".cmd";
    if (os == "macos") return std::string(game.id) + ".command";
    return std::string(game.id) + ".sh";
}

// The file must already be written, since its facts are read from disk; relative is used only to
// form the download address.
json describe(const std::filesystem::path& file, const std::string& relative) {
    FileFacts facts = file_facts(file);
    return json{{"download", library_file_address(relative)}, {"sha256", facts.sha256}, {"size", facts.size}};
}

// A ZIP package for one OS (and architecture, when given); returns its build object.
json native_build(Context& ctx, const DemoGame& game, const std::string& os, const std::string& arch = {}) {
    // The same name is used for the ZIP member and for the build's "executable", so the two cannot
    // drift apart.
    std::string exe = executable_for(game, os);
    std::string script = os == "windows" ? windows_script(game) : unix_script(game, os.c_str());
    std::string label = os + (arch.empty() ? "" : " " + arch);
    // Modes are octal Unix modes with the file type included: 0100644 is a plain file, 040755 a
    // folder, 0100755 a file that may be executed. The shell scripts need that last one to be
    // started directly after unpacking.
    std::vector<ZipMember> members = {
        {"README.txt",
         std::string(game.name) + " " + game.version + " for " + label + ".\n" + game.description + "\n",
         0100644},
        {"data/", "", 040755},
        {"data/level-1.txt", std::string("Level 1 of ") + game.name + "\n", 0100644},
        {exe, script, os == "windows" ? 0100644u : 0100755u},
    };
    // The architecture is part of the file name so that variants do not overwrite each other:
    // lumen-caves for linux and arm64 becomes downloads/linux/lumen-caves-arm64.zip, and without
    // an architecture lumen-caves.zip.
    std::string relative = "downloads/" + os + "/" + game.id + (arch.empty() ? "" : "-" + arch) + ".zip";
    auto file = write_library_zip(ctx, relative, members);
    json build = describe(file, relative);
    build["archive_type"] = "zip";
    build["executable"] = exe;
    // What a member's drive needs, shown before installing.
    std::uint64_t installed = 0;
    // Sums the unpacked contents, not the ZIP: the folder member adds 0, and Ember Keep's level
    // file adds 22 bytes (11 for "Level 1 of ", 10 for the name, 1 for the line break).
    for (const ZipMember& member : members) installed += member.data.size();
    build["download_bytes"] = build["size"];
    build["installed_bytes"] = installed;
    return build;
}

json cover(Context& ctx, const DemoGame& game, std::uint32_t seed) {
    std::string relative = std::string("covers/") + game.id + ".png";
    write_library_file(ctx, relative, cover_png(400, 592, game.colour, seed));
    return library_file_address(relative);
}

// Gives only the fields common to hosted and Steam games; the caller adds builds or an app id.
// Without a cover the key is left out altogether and no image is written.
json entry(Context& ctx, const DemoGame& game, const char* type, std::uint32_t seed, bool with_cover = true) {
    json e{{"id", game.id},
           {"name", game.name},
           {"type", type},
           {"version", game.version},
           {"categories", json::array({game.genre})},
           {"description", game.description}};
    if (with_cover) e["cover"] = cover(ctx, game, seed);
    return e;
}

// Writes three packages to the library as a side effect of building the object.
json all_builds(Context& ctx, const DemoGame& game) {
    return json{{"linux", native_build(ctx, game, "linux")},
                {"windows", native_build(ctx, game, "windows")},
                {"macos", native_build(ctx, game, "macos")}};
}

}  // namespace

json demo_catalog(Context& ctx) {
    static const DemoGame games[] = {
        {"starfall-drift",
         "Starfall Drift",
         "1.4.2",
         "Racing",
         {236, 118, 58},
         "Drift through a canyon of falling stars. Three tracks, one ghost car and a very loud horn."},
        {"ember-keep",
         "Ember Keep",
         "1.2.0",
         "Strategy",
         {196, 62, 52},
         "Hold the last warm castle through a long winter: build hearths, ration wood, keep the lights on."},
        {"lumen-caves",
         "Lumen Caves",
         "0.9.1",
         "Puzzle",
         {64, 170, 190},
         "Bend light through crystal caves to wake sleeping moths. Separate builds for x86_64 and arm64."},
        {"harbor-lights",
         "Harbor Lights",
         "2.0.0",
         "Adventure",
         {58, 110, 200},
         "Row a small boat between islands at night, relighting lighthouses. The macOS build is a test "
         "build."},
        {"quiet-orbit",
         "Quiet Orbit",
         "0.3.0",
         "Simulation",
         {120, 96, 210},
         "Keep a one-person station in orbit. Shipped as a single file, not an archive."},
        {"team-fortress-2",
         "Team Fortress 2",
         "Steam",
         "Shooter",
         {178, 84, 40},
         "Installed and started by your Steam client."},
        {"pixel-pilots",
         "Pixel Pilots",
         "1.0.0",
         "Arcade",
         {230, 196, 60},
         "Tiny planes, big loops. Only a Windows build exists."},
        {"mossy-meadows",
         "Mossy Meadows",
         "1.1.0",
         "Simulation",
         {96, 176, 88},
         "A slow farming game about moss, rain and one stubborn goat."},
        {"circuit-sage",
         "Circuit Sage",
         "3.2.1",
         "Puzzle",
         {40, 200, 140},
         "Wire logic gates until the lamp lights. Hundreds of hand-made boards."},
        {"dune-runners",
         "Dune Runners",
         "0.7.0",
         "Racing",
         {214, 170, 96},
         "Sand buggies, wind and shifting dunes. Linux and Windows builds."},
        {"frost-tactics",
         "Frost Tactics",
         "1.0.3",
         "Strategy",
         {150, 200, 235},
         "Turn-based skirmishes on frozen lakes. An older catalogue entry with a single Windows package."},
        {"deep-sea-chess",
         "Deep Sea Chess",
         "1.0.0",
         "Board",
         {30, 70, 110},
         "Chess with octopus rules. This entry has no cover image."},
    };
    json list = json::array();
    std::uint32_t seed = 0;
    for (const DemoGame& game : games) {
        std::string id = game.id;
        // Counts from 1 in table order, so lumen-caves gets 3. Inserting or moving a game changes
        // the seed passed for the covers after it.
        ++seed;
        if (id == "team-fortress-2") {
            json e = entry(ctx, game, "steam", seed);
            e["steam_app_id"] = "440";
            list.push_back(e);
            // Skips the builds and all later adjustments, as a Steam entry has no package here.
            continue;
        }
        json e = entry(ctx, game, "hosted", seed, id != "deep-sea-chess");
        if (id == "lumen-caves") {
            // Linux nests its builds one level deeper, under "variants" by architecture, while
            // Windows keeps a plain build object and macOS is absent.
            e["builds"] = {{"linux",
                            {{"variants",
                              {{"x86_64", native_build(ctx, game, "linux", "x86_64")},
                               {"arm64", native_build(ctx, game, "linux", "arm64")}}}}},
                           {"windows", native_build(ctx, game, "windows")}};
        } else if (id == "quiet-orbit") {
            json builds = json::object();
            for (const char* os : {"linux", "macos", "windows"}) {
                std::string exe = executable_for(game, os);
                std::string relative = std::string("downloads/") + os + "/" + exe;
                // A std::string is needed for the comparison below: == between os and a literal
                // would compare addresses, not text.
                std::string os_text = os;
                auto file = write_library_file(
                    ctx, relative, os_text == "windows" ? windows_script(game) : unix_script(game, os));
                json build = describe(file, relative);
                // The download is the script itself, so there is nothing to unpack and
                // "executable" equals the downloaded file's name.
                build["archive_type"] = "none";
                build["executable"] = exe;
                builds[os] = build;
            }
            e["builds"] = builds;
        } else if (id == "pixel-pilots") {
            e["builds"] = {{"windows", native_build(ctx, game, "windows")}};
        } else if (id == "dune-runners") {
            e["builds"] = {{"linux", native_build(ctx, game, "linux")},
                           {"windows", native_build(ctx, game, "windows")}};
            // This entry carries its genre as a single text in place of the "categories" list that
            // entry added.
            e.erase("categories");
            e["genre"] = "Racing";
        } else if (id == "frost-tactics") {
            // Written before per-OS builds existed: one flat Windows package.
            json build = native_build(ctx, game, "windows");
            // Copies "download", "sha256", "size" and the other build keys to the top level; none
            // of them clashes with a key set by entry, and "builds" stays absent.
            for (auto& [key, value] : build.items()) e[key] = value;
        } else {
            e["builds"] = all_builds(ctx, game);
        }
        // These adjustments come after the branches above, which assign "builds" whole and would
        // discard anything set inside it earlier.
        if (id == "harbor-lights") e["builds"]["macos"]["release_channel"] = "macos-pilot";
        if (id == "mossy-meadows") {
            e["labels"] = json::array({"cozy", "family"});
            e["primary_category"] = "Simulation";
        }
        if (id == "ember-keep") {
            // The two releases differ in form on purpose of variety: one lists "changes", the
            // other has a single "message".
            e["changelog"] = json::array(
                {{{"version", "1.2.0"}, {"date", "2026-11-02"}, {"changes", {"Winter map", "Faster saving"}}},
                 {{"version", "1.1.0"}, {"date", "2026-09-14"}, {"message", "First public build."}}});
        }
        if (id == "circuit-sage") {
            // Needs the demo prerequisite, which exists for Linux and macOS only;
            // the Windows build says so with its own, empty, list.
            e["dependencies"] = json::array({"oxle-demo-redist"});
            e["builds"]["windows"]["dependencies"] = json::array();
        }
        list.push_back(e);
    }
    publish_manifests(ctx);
    list.push_back(demo_minecraft_entry(ctx));
    // Runs once the list is complete: twelve games from the table and the Minecraft entry.
    add_odd_covers(ctx, list);
    // An object with "games" as a list is the form check_document demands of a published
    // catalogue, along with a unique text id in each entry.
    return json{{"games", list}};
}

}  // namespace oxle::server
