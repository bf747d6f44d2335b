#pragma once
// Tutorial world templates for the demo Minecraft instance: small but real
// Java Edition worlds (a gzip level.dat and a region file with one chunk)
// packed one per ZIP, and the index that lists them with their SHA-256.
#include "packages.hpp"

#include <string>
#include <vector>

namespace oxle::server {

struct DemoWorld {
    const char* id;    // template id and archive name ("<id>.zip")
    const char* name;  // display name, also the LevelName inside the template
};

// The templates every demo instance ships, in index order.
const std::vector<DemoWorld>& demo_worlds();

// The instance package members that carry the templates of `game_id`: the
// "world-templates/" folder, one archive per template and
// "world-templates/index.json". The same game id always gives the same bytes.
std::vector<ZipMember> world_template_members(const std::string& game_id);

// One template archive's bytes: level.dat, level.dat_old, session.lock and
// region/r.0.0.mca at the archive root.
std::string world_template_archive(const DemoWorld& world);

}  // namespace oxle::server
