/*
 * Lists the world templates of an installation and turns one into a new save. create repeats all
 * checks of available, then verifies the archive's hash and directory before extracting it into a
 * BuildFolder inside the saves folder. There the level documents get the chosen name, and a single
 * rename gives the finished folder its final name. Until that rename succeeds, leaving create by
 * an exception makes BuildFolder's destructor remove the partial save, so the order of verify,
 * extract, rename and release matters.
 */
#include "minecraft/tutorial_worlds.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <random>
#include <set>
#include <system_error>

#include <zip.h>

#include "jobs/jobs.hpp"
#include "minecraft/minecraft_launcher.hpp"
#include "minecraft/world_data.hpp"
#include "package/catalog.hpp"
#include "package/extract.hpp"
#include "package/guard.hpp"
#include "package/verify.hpp"
#include "state/text.hpp"

namespace oxle::tutorial_worlds {
namespace fs = std::filesystem;
namespace {

// Level documents are read up to this many bytes. A valid one inflates to at
// most NBT_LIMIT bytes, and gzip needs barely more input than that; anything
// beyond is trailing data the reader ignores anyway, so a huge member never
// has to be held in memory whole.
constexpr std::size_t LEVEL_READ_LIMIT = 2 * NBT_LIMIT;

// Text of an optional member: "" when absent; `refusal` when present but not text.
std::string text_member(const Json& object, const char* key, const char* refusal) {
    // An absent member is not refused here; the caller's own check has to deal with the empty
    // text, as valid_id does for a missing id.
    if (!json_has(object, key)) return {};
    const Json& value = object.at(key);
    if (!value.is_string()) throw TutorialError(refusal);
    return value.get<std::string>();
}

// Text for display: "" unless the member is text.
std::string display_member(const Json& object, const char* key) {
    const Json& value = json_member(object, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool equals_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

bool valid_id(std::string_view id) {
    // The id becomes part of the save's folder name, so the narrow character set keeps separators,
    // dots and spaces out of it.
    if (id.empty() || id.size() > 40) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The file's first `limit` + 1 bytes at most, so a caller sees that it is
// too long without reading it all. Memory grows with what is read.
std::string read_bounded(const fs::path& path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw fs::filesystem_error("Could not open", path, std::error_code(errno, std::generic_category()));
    std::string text;
    constexpr std::size_t STEP = 1 << 16;
    while (text.size() <= limit && in) {
        const std::size_t have = text.size();
        // The last step shrinks so that the text ends at limit + 1 bytes at most. With a limit of
        // 131072 the steps are 65536, 65536 and 1, and the size 131073 ends the loop.
        text.resize(have + std::min(STEP, limit + 1 - have));
        in.read(text.data() + have, static_cast<std::streamsize>(text.size() - have));
        // Cuts off the part a short read did not fill; the end of the file also clears the
        // stream's good state, which ends the loop.
        text.resize(have + static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad())
        throw fs::filesystem_error("Could not read", path, std::error_code(errno, std::generic_category()));
    return text;
}

void write_whole(const fs::path& path, const Buffer& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the final test brings a failed write of buffered bytes to light here; the
    // stream's destructor would drop that error silently.
    if (out) out.flush();
    if (!out)
        throw fs::filesystem_error("Could not write", path, std::error_code(errno, std::generic_category()));
}

// The first 12 hexadecimal digits of a random version-4 UUID: the version
// nibble comes later, so these are 48 random bits.
std::string random_suffix() {
    std::random_device device;
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 3; ++i) {
        const unsigned int bits = device();
        // Takes the upper 16 of 32 bits, highest digit first, with shifts of 28, 24, 20 and 16:
        // 0x1a2b3c4d contributes "1a2b".
        for (int k = 0; k < 4; ++k) out += DIGITS[(bits >> (4 * (7 - k))) & 0xF];
    }
    return out;
}

// The folder the save is built in: created atomically with owner-only access
// and a unique name, and removed with everything in it unless released.
class BuildFolder {
  public:
    explicit BuildFolder(const fs::path& saves) {
        // mkdtemp overwrites the six X characters in place, so it needs this writable string,
        // which afterwards holds the real path. Building inside the saves folder lets the final
        // move be a plain rename within one directory.
        std::string pattern = (saves / (std::string(TEMP_PREFIX) + "XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw fs::filesystem_error("Could not create a temporary save folder", saves,
                                       std::error_code(errno, std::generic_category()));
        path_ = pattern;
    }
    ~BuildFolder() {
        if (armed_) {
            // The error_code overload keeps a failed removal from throwing, which would end the
            // program if another exception is already on its way.
            std::error_code ignored;
            fs::remove_all(path_, ignored);
        }
    }
    // A copy would be a second owner, and the first one destroyed would delete the folder under
    // the other.
    BuildFolder(const BuildFolder&) = delete;
    BuildFolder& operator=(const BuildFolder&) = delete;

    const fs::path& path() const { return path_; }
    void release() { armed_ = false; }

  private:
    fs::path path_;
    bool armed_ = true;
};

// Moves `from` to `to` unless something named `to` exists; never replaces it.
void rename_new(const fs::path& from, const fs::path& to) {
    std::error_code error;
    // symlink_status looks at the link itself, so even a dangling link counts as a name already
    // taken.
    if (fs::exists(fs::symlink_status(to, error))) throw TutorialError(COLLISION);
#ifdef RENAME_NOREPLACE
    // The kernel tests and renames in one step here, so a folder that appears after the check
    // above is still not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EEXIST || errno == ENOTEMPTY) throw TutorialError(COLLISION);
    if (errno != EINVAL && errno != ENOSYS)
        throw fs::filesystem_error("Could not move the new save into place", from, to,
                                   std::error_code(errno, std::generic_category()));
        // The file system cannot refuse to replace; the test above stands.
#endif
    fs::rename(from, to);
}

// Checks the archive's directory: member count, declared sizes, level.dat at the root.
void check_template_archive(const fs::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    // Without a handle there is nothing to ask for the error text, so it is built from the code
    // alone.
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        const std::string reason = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw TutorialError("Could not read the tutorial archive: " + reason + ".");
    }
    struct Closer {
        zip_t* handle;
        // Discarding closes the archive without writing anything back, on normal return and on a
        // throw alike.
        ~Closer() { zip_discard(handle); }
    } closer{archive};
    // Must be called while the archive is open, since libzip keeps the text with the handle; the
    // exception holds its own copy before Closer runs.
    const auto failure = [&] {
        return TutorialError(std::string("Could not read the tutorial archive: ") + zip_strerror(archive) +
                             ".");
    };

    const zip_int64_t count = zip_get_num_entries(archive, 0);
    if (count < 0) throw failure();
    if (std::uint64_t(count) > MAX_MEMBERS) throw TutorialError(TOO_BIG);
    std::uint64_t declared = 0;
    bool level = false;
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive, i, ZIP_FL_ENC_STRICT, &stat) != 0) throw failure();
        // libzip marks which fields it filled in; without these two flags the name and size below
        // could not be relied on.
        if (!(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) throw failure();
        // declared stays at or below MAX_BYTES, so the subtraction cannot wrap. With 2147483000
        // bytes counted, 648 remain and a member of 649 is refused.
        if (stat.size > MAX_BYTES - declared) throw TutorialError(TOO_BIG);  // no overflow of the sum
        declared += stat.size;
        // Only the exact name counts, so an archive that wraps the world in a folder, as in
        // world/level.dat, is refused.
        if (std::string_view(stat.name) == "level.dat") level = true;
    }
    if (!level) throw TutorialError(NO_LEVEL);
}

void rename_level_file(const fs::path& path, std::string_view name) {
    // The document is read completely before write_whole truncates the same file.
    const std::string bytes = read_bounded(path, LEVEL_READ_LIMIT);
    write_whole(path, rename_level(byte_view(bytes), name));
}

}  // namespace

bool valid_world_name(std::string_view name, std::string* trimmed) {
    std::vector<std::pair<std::size_t, char32_t>> points;  // byte offset, code point
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t start = i;
        char32_t c = 0;
        // next_code_point moves i forward itself, which is why the loop header has no increment.
        if (!next_code_point(name, i, c)) return false;
        points.emplace_back(start, c);
    }
    std::size_t first = 0, last = points.size();
    while (first < last && is_unicode_space(points[first].second)) ++first;
    while (last > first && is_unicode_space(points[last - 1].second)) --last;
    if (last == first || last - first > MAX_NAME) return false;
    for (std::size_t k = first; k < last; ++k)
        if (points[k].second < 0x20) return false;
    if (trimmed) {
        // Trimming counts code points but cutting needs byte offsets. For "  Café " first is 2 and
        // last is 6, whose offset is 7, so 5 bytes are kept for 4 code points.
        const std::size_t end = last < points.size() ? points[last].first : name.size();
        *trimmed = std::string(name.substr(points[first].first, end - points[first].first));
    }
    return true;
}

std::vector<Template> available(const fs::path& instance_dir, std::string_view game_id) {
    const PathGuard instance(instance_dir);
    const fs::path index_path = instance.resolve("world-templates/index.json");
    std::error_code error;
    if (!fs::is_regular_file(index_path, error)) throw TutorialError(NO_INDEX);
    // A failed size query is not fatal, because the bounded read below enforces the same limit.
    const std::uintmax_t size = fs::file_size(index_path, error);
    if (!error && size > INDEX_LIMIT) throw TutorialError(INDEX_TOO_LARGE);
    const std::string text = read_bounded(index_path, INDEX_LIMIT);
    if (text.size() > INDEX_LIMIT) throw TutorialError(INDEX_TOO_LARGE);  // grew since it was measured

    Json index;
    try {
        index = parse_json_limited(text);
    } catch (const std::exception& e) {
        // Parser errors leave as TutorialError with their text unchanged.
        throw TutorialError(e.what());
    }
    if (!index.is_object()) throw TutorialError(NOT_AN_INDEX);
    const Json& schema = json_member(index, "schema_version");
    // The number test comes first, so a schema given as the text "1" is refused.
    if (!schema.is_number() || schema != 1 || !equals_text(json_member(index, "game_id"), game_id))
        throw TutorialError(WRONG_INDEX);

    const Json manifest = load_instance(instance.root());
    if (json_has(manifest, "minecraft_version")) {
        const Json& version = manifest.at("minecraft_version");
        if (!version.is_string()) throw TutorialError(WRONG_VERSION);
        const std::string& text_version = version.get_ref<const std::string&>();
        // Version 1.21 requires the game id minecraft-1.21; an absent or empty version skips this
        // comparison.
        if (!text_version.empty() && game_id != "minecraft-" + text_version)
            throw TutorialError(WRONG_VERSION);
    }

    // A missing list becomes an empty one and is then refused as an invalid list.
    const Json& worlds = json_has(index, "worlds") ? index.at("worlds") : Json::array();
    if (!worlds.is_array() || worlds.empty() || worlds.size() > MAX_TEMPLATES)
        throw TutorialError(INVALID_LIST);

    // A second guard rooted at the template folder, because archive paths in the index are
    // relative to it and not to the instance.
    const PathGuard templates(instance.resolve("world-templates"));
    std::vector<Template> result;
    std::set<std::string> seen;
    for (const Json& entry : worlds) {
        if (!entry.is_object()) throw TutorialError(NOT_AN_ENTRY);
        Template item;
        item.id = text_member(entry, "id", INVALID_IDENTITY);
        // insert reports false for an id already seen. One bad entry refuses the whole list, not
        // just itself.
        if (!valid_id(item.id) || !seen.insert(item.id).second) throw TutorialError(INVALID_IDENTITY);
        if (!equals_text(json_member(entry, "game_id"), game_id)) throw TutorialError(WRONG_GAME);
        item.game_id = std::string(game_id);
        item.sha256 = text_member(entry, "sha256", NO_CHECKSUM);
        if (!valid_sha256(item.sha256)) throw TutorialError(NO_CHECKSUM);
        item.archive = text_member(entry, "archive", NO_ARCHIVE);
        item.archive_path = templates.resolve(item.archive);
        // The extension comparison is case-sensitive, so a name ending in .ZIP is refused.
        if (!fs::is_regular_file(item.archive_path, error) || item.archive_path.extension() != ".zip")
            throw TutorialError(NO_ARCHIVE);
        item.name = display_member(entry, "name");
        item.source_java_version = display_member(entry, "source_java_version");
        item.entry = entry;
        result.push_back(std::move(item));
    }
    return result;
}

fs::path create(const fs::path& instance_dir, std::string_view game_id, std::string_view template_id,
                std::string_view display_name, Job& job) {
    const PathGuard instance(instance_dir);
    const std::vector<Template> templates = available(instance.root(), game_id);
    const auto chosen = std::find_if(templates.begin(), templates.end(),
                                     [&](const Template& t) { return t.id == template_id; });
    if (chosen == templates.end()) throw TutorialError(NOT_AVAILABLE);

    std::string name;
    if (!valid_world_name(display_name, &name)) throw TutorialError(BAD_NAME);

    const fs::path archive = PathGuard(instance.resolve("world-templates")).resolve(chosen->archive);
    // The hash is compared before libzip parses the file, and the directory limits are checked
    // before anything is unpacked.
    verify(archive, chosen->sha256, job);
    check_template_archive(archive);

    const Json manifest = load_instance(instance.root());
    const Json& working = json_member(manifest, "working_directory");
    // Uses the same default as build_launch_command, so the save lands below the folder the game
    // is started in.
    const fs::path game_dir = instance.resolve(working.is_null() ? std::string(".") : text_of(working));
    fs::path saves = inside(game_dir, "saves");
    // Tested before create_directories so that no folder is made outside the installation.
    if (!path_within(saves, instance.root())) throw TutorialError(SAVES_OUTSIDE);
    fs::create_directories(saves);
    saves = fs::canonical(saves);  // a link swapped in meanwhile must not lead out
    if (!path_within(saves, instance.root())) throw TutorialError(SAVES_OUTSIDE);

    // Needs the saves folder to exist already, as mkdtemp does not create parents.
    BuildFolder build(saves);
    const fs::path target = saves / ("Oxle-" + chosen->id + "-" + random_suffix());

    extract(archive, build.path(), job);
    const fs::path level = build.path() / "level.dat";
    {
        const std::string bytes = read_bounded(level, LEVEL_READ_LIMIT);
        (void)unpack(byte_view(bytes));
        write_whole(level, rename_level(byte_view(bytes), name));
    }
    std::error_code error;
    // An absent file is no error for remove_all, but a failed removal throws and ends the
    // creation.
    fs::remove_all(build.path() / "session.lock");
    const fs::path old_level = build.path() / "level.dat_old";
    // Minecraft keeps level.dat_old as a backup of level.dat, so it gets the new name too. A
    // symbolic link is not treated as a regular file here and is left alone.
    if (fs::is_regular_file(fs::symlink_status(old_level, error))) rename_level_file(old_level, name);

    // The last point at which a cancel can take effect; the build folder is then removed during
    // unwinding.
    job.checkpoint();
    job.set_phase(PHASE_COMMITTING, COMMITTING_DETAIL);
    rename_new(build.path(), target);
    // Released only after the move has succeeded; if rename_new throws, the folder is still
    // cleaned up.
    build.release();
    job.set_detail("Created " + name + " in " + target.string());
    return target;
}

}  // namespace oxle::tutorial_worlds
