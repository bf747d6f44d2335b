// Administered documents ("catalog", "dependencies", "runtimes"): publish with
// a revision check, backups of every replaced version, restore, and the
// server's status figures.
#include "documents.hpp"

#include "app.hpp"
#include "library.hpp"
#include "tickets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include "package/entry_rules.hpp"

#include <sys/statvfs.h>

#include <optional>
#include <set>

namespace oxle::server {

namespace {

// What a client accepts as one reply; a larger document would break every client.
constexpr std::size_t MAX_DOCUMENT_BYTES = 8u << 20;

// The full list of names these routes accept. replace_document builds a file path from the name,
// so it relies on this check having been made.
bool administered(const std::string& name) {
    return name == "catalog" || name == "dependencies" || name == "runtimes";
}

// The name is the first group of the route's pattern. If there is no such group the name stays
// empty and is refused with 404 like any other unknown one.
std::string document_name(const Request& req) {
    std::string name = req.matches.size() > 1 ? req.matches[1] : std::string();
    if (!administered(name)) throw HttpError(404, "There is no such document.");
    return name;
}

// Non-ASCII text is kept as UTF-8, and invalid byte sequences are replaced instead of making dump
// throw.
std::string serialise(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

// The administrator's record of a document, the largest form it is served in.
std::string document_record(std::int64_t revision, const std::string& text) {
    return "{\n  \"revision\": " + std::to_string(revision) + ",\n  \"document\": " + text + "\n}";
}

// The bound is on what clients read, not on the text alone: the record wraps
// it (and the members' manifest file ends it with a line break).
void check_served_size(std::int64_t revision, const std::string& text) {
    std::size_t record = document_record(revision, {}).size() + text.size();
    if (record > MAX_DOCUMENT_BYTES)
        throw HttpError(413, "The document is larger than 8 MiB, more than clients accept. Make it smaller.");
}

// Stands in for a document that has no row yet. The catalogue form already has its "games" list,
// so it can be edited and sent back without failing check_document.
std::string empty_document(const std::string& name) {
    return serialise(name == "catalog" ? json{{"games", json::array()}} : json::object());
}

// Refuses what would break every client; anything else is the administrator's business.
void check_document(const std::string& name, const json& document, const std::string& text) {
    if (!document.is_object()) throw HttpError(400, "The document must be a JSON object.");
    if (text.size() > MAX_DOCUMENT_BYTES)
        throw HttpError(413, "The document is larger than 8 MiB, more than clients accept. Make it smaller.");
    if (name != "catalog") return;
    auto games = document.find("games");
    if (games == document.end() || !games->is_array())
        throw HttpError(400, "The catalogue needs \"games\" as a list.");
    std::set<std::string> ids;
    std::size_t position = 0;
    for (const auto& entry : *games) {
        ++position;
        std::string where = "Catalogue entry " + std::to_string(position);
        if (!entry.is_object()) throw HttpError(400, where + " is not an object.");
        auto id = entry.find("id");
        if (id == entry.end()) throw HttpError(400, where + " has no \"id\".");
        if (!id->is_string()) throw HttpError(400, where + " has an \"id\" that is not text.");
        if (!ids.insert(id->get<std::string>()).second)
            throw HttpError(400, where + " uses the id \"" + id->get<std::string>().substr(0, 200) +
                                     "\", which another entry already has.");
    }
    // What members could not use: the rules their own operations apply.
    constexpr std::size_t SHOWN = 20;
    const std::vector<EntryProblem> problems = catalogue_problems(*games, false, SHOWN + 1);
    if (!problems.empty()) {
        std::string detail = problem_text(problems.front());
        if (problems.size() > SHOWN)
            detail += " More than " + std::to_string(SHOWN) + " problems in all.";
        else if (problems.size() > 1)
            detail += " " + std::to_string(problems.size()) + " problems in all.";
        throw HttpError(400, detail);
    }
}

// Only JSON integers pass; 3.0 and "3" are both refused.
std::int64_t revision_member(const json& body) {
    auto it = body.find("revision");
    if (it == body.end() || !it->is_number_integer())
        throw HttpError(400, "The request needs \"revision\" as a whole number.");
    return it->get<std::int64_t>();
}

[[noreturn]] void stale(std::int64_t current) {
    throw HttpError(409,
                    "This document was changed since you opened it (the current revision is " +
                        std::to_string(current) +
                        "). Reopen the editor to load the current version, then make your changes again.");
}

// Refuses a publish the disks cannot hold, as uploads are refused: the
// database takes the text and a backup of the current version (and its
// journal), the library the manifest file.
void check_room(Context& ctx, const std::string& name, std::size_t bytes) {
    constexpr std::uint64_t MARGIN = 1u << 20;
    struct Disk {
        std::uint64_t free = 0;
        dev_t id = 0;
    };
    auto disk_of = [](const std::filesystem::path& folder) {
        struct statvfs fs {};
        struct stat info {};
        if (::statvfs(folder.c_str(), &fs) != 0 || ::stat(folder.c_str(), &info) != 0) return Disk{};
        return Disk{static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize),
                    info.st_dev};
    };
    auto size = static_cast<std::uint64_t>(bytes);
    Disk data = disk_of(ctx.data);
    std::uint64_t on_data = 3 * size + MARGIN;
    bool enough = data.free >= on_data;
    if (name != "catalog") {
        Disk library = disk_of(ctx.library);
        std::uint64_t on_library = size + (64u << 10);  // the file and its folder
        enough = enough && library.free >= (library.id == data.id ? on_data + on_library : on_library);
    }
    if (!enough) throw HttpError(507, "The server does not have enough free space to publish this document.");
}

// The members' file of a manifest, "api/<name>.json".
std::string manifest_file(const std::string& name) {
    return "api/" + name + ".json";
}

// Under the database lock and a transaction: keeps the current version as a
// backup, stores `text` with the next revision, trims old backups and, for a
// manifest, republishes the file clients read. The file is written and
// synced first under a temporary name members cannot fetch, and renamed into
// place only once the database committed: members never see a revision that
// was refused or not acknowledged. A crash between the two is mended at
// start-up from the committed row. Returns the new revision.
std::int64_t replace_document(Context& ctx, const std::string& name, std::int64_t expected,
                              const std::string& text) {
    check_room(ctx, name, text.size());
    Transaction tx(ctx.db);
    std::int64_t current = 0;
    auto now = now_seconds();
    auto load = ctx.db.prepare("SELECT revision, body FROM documents WHERE name = ?");
    if (load.with(name).step()) {
        current = load.integer(0);
        if (current != expected) stale(current);
        // An imported operator's file already has its backup.
        std::string body = load.text(1);
        auto latest =
            ctx.db.prepare("SELECT body FROM document_backups WHERE name = ? ORDER BY id DESC LIMIT 1");
        bool kept = latest.with(name).step() && latest.text(0) == body;
        if (!kept)
            ctx.db.prepare("INSERT INTO document_backups (name, revision, body, created) VALUES (?, ?, ?, ?)")
                .with(name, current, body, now)
                .run();
    } else if (expected != 0) {
        stale(0);
    }
    std::int64_t revision = current + 1;
    check_served_size(revision, text);
    ctx.db
        .prepare(
            "INSERT INTO documents (name, revision, body, updated) VALUES (?, ?, ?, ?) ON CONFLICT(name) DO "
            "UPDATE SET revision = excluded.revision, body = excluded.body, updated = excluded.updated")
        .with(name, revision, text, now)
        .run();
    ctx.db
        .prepare(
            "DELETE FROM document_backups WHERE name = ? AND id NOT IN (SELECT id FROM document_backups "
            "WHERE "
            "name = ? ORDER BY id DESC LIMIT ?)")
        .with(name, name, ctx.document_backups)
        .run();
    // Members read the manifests as library files: they change with the publish.
    std::optional<StagedLibraryFile> file;
    if (name != "catalog") file.emplace(ctx, manifest_file(name), text + "\n");
    tx.commit();
    if (file) file->place();
    return revision;
}

// An operator's manifest placed in the library by hand, before the database
// held one: taken as revision 1, with a backup, so the editor shows it and a
// publish never replaces it unseen. Under the database lock. False when the
// file is there but is no document (not a JSON object, or too large).
bool adopt_manifest(Context& ctx, const std::string& name) {
    if (name == "catalog" || load_document(ctx, name)) return true;
    // Only a regular file is someone's document; a link is replaced, never followed.
    Fd folder = open_library_folder(ctx, "api", false);
    struct stat info {};
    if (!folder || ::fstatat(folder.get(), (name + ".json").c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return true;
    auto bytes = read_library_file(ctx, manifest_file(name), MAX_DOCUMENT_BYTES + 1);
    if (!bytes || bytes->size() > MAX_DOCUMENT_BYTES) return false;
    json document;
    try {
        document = parse_capped(*bytes);
    } catch (const std::exception&) {
        return false;
    }
    if (!document.is_object()) return false;
    std::string text = serialise(document);
    auto now = now_seconds();
    Transaction tx(ctx.db);
    ctx.db.prepare("INSERT INTO documents (name, revision, body, updated) VALUES (?, 1, ?, ?)")
        .with(name, text, now)
        .run();
    ctx.db.prepare("INSERT INTO document_backups (name, revision, body, created) VALUES (?, 1, ?, ?)")
        .with(name, text, now)
        .run();
    tx.commit();
    return true;
}

void get_document(Context& ctx, const Request& req, Response& res) {
    require_admin(ctx, req);
    std::string name = document_name(req);
    {
        auto lock = ctx.db.lock();
        adopt_manifest(ctx, name);
    }
    auto doc = load_document(ctx, name);
    std::string text = doc ? doc->body : empty_document(name);
    std::int64_t revision = doc ? doc->revision : 0;
    // The stored text is spliced in as it is, so a large catalogue is not parsed again.
    res.status = 200;
    res.set_content(document_record(revision, text), "application/json");
}

void put_document(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    std::string name = document_name(req);
    json body = body_object(req);
    std::int64_t expected = revision_member(body);
    auto it = body.find("document");
    if (it == body.end()) throw HttpError(400, "The request needs \"document\".");
    std::string text = it->is_object() ? serialise(*it) : std::string();
    check_document(name, *it, text);
    std::int64_t revision = 0;
    {
        auto lock = ctx.db.lock();
        if (!adopt_manifest(ctx, name))
            throw HttpError(409, "The library holds " + manifest_file(name) +
                                     ", which is not a JSON document this server can keep as a backup. "
                                     "Move it out of the library, then publish again.");
        revision = replace_document(ctx, name, expected, text);
    }
    audit(ctx, caller.user_id, "document_published",
          name + " revision " + std::to_string(revision) + " (" + std::to_string(text.size()) + " bytes)");
    send_json(res, json{{"revision", revision}});
}

void list_backups(Context& ctx, const Request& req, Response& res) {
    require_admin(ctx, req);
    std::string name = document_name(req);
    json list = json::array();
    auto lock = ctx.db.lock();
    // The cast makes LENGTH count bytes, where text would be counted in characters: a stored "é"
    // is 2, not 1. The bodies themselves are not fetched.
    auto stmt = ctx.db.prepare(
        "SELECT id, created, LENGTH(CAST(body AS BLOB)), revision FROM document_backups WHERE name = ? ORDER "
        "BY "
        "id DESC");
    stmt.with(name);
    while (stmt.step())
        list.push_back(json{{"id", stmt.integer(0)},
                            {"created", stmt.integer(1)},
                            {"bytes", stmt.integer(2)},
                            {"revision", stmt.integer(3)}});
    send_json(res, list);
}

// Takes the id as a number or as text made of digits. Text that cannot be an id gives 404, as an
// unknown backup does, while a missing value or another type gives 400.
std::int64_t backup_member(const json& body) {
    auto it = body.find("backup");
    if (it != body.end() && it->is_number_integer()) return it->get<std::int64_t>();
    if (it != body.end() && it->is_string()) {
        std::string text = it->get<std::string>();
        // Eighteen digits always fit in 64 bits, so stoll cannot overflow. Signs and spaces are
        // refused by the digit check.
        if (!text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos)
            return std::stoll(text);
        throw HttpError(404, "That backup does not exist.");
    }
    throw HttpError(400, "The request needs \"backup\", the backup's id.");
}

// A restore is a publish of old text: it needs the current revision, gets the next number, and the
// version it replaces becomes a backup in turn.
void restore(Context& ctx, const Request& req, Response& res) {
    Caller caller = require_admin(ctx, req);
    std::string name = document_name(req);
    json body = body_object(req);
    std::int64_t expected = revision_member(body);
    std::int64_t backup = backup_member(body);
    std::int64_t revision = 0;
    {
        auto lock = ctx.db.lock();
        // The name is part of the search, so a catalogue backup cannot be restored into another
        // document by its id.
        auto find = ctx.db.prepare("SELECT body FROM document_backups WHERE id = ? AND name = ?");
        if (!find.with(backup, name).step()) throw HttpError(404, "That backup does not exist.");
        // Copied out first, because the trimming in replace_document may delete this very backup.
        std::string text = find.text(0);
        revision = replace_document(ctx, name, expected, text);
    }
    audit(ctx, caller.user_id, "document_restored",
          name + " backup " + std::to_string(backup) + " as revision " + std::to_string(revision));
    send_json(res, json{{"revision", revision}});
}

// Takes the lock for one query and gives 0 when there is no row. The SQL is run as it stands, with
// no values bound.
std::int64_t count(Context& ctx, const char* sql) {
    auto lock = ctx.db.lock();
    auto stmt = ctx.db.prepare(sql);
    return stmt.step() ? stmt.integer(0) : 0;
}

void status(Context& ctx, const Request& req, Response& res) {
    require_admin(ctx, req);
    std::int64_t games = 0;
    if (auto doc = load_document(ctx, "catalog")) {
        // A catalogue that cannot be parsed leaves the count at 0, so the other figures are still
        // reported.
        try {
            json catalog = parse_capped(doc->body);
            if (catalog.contains("games") && catalog["games"].is_array())
                games = static_cast<std::int64_t>(catalog["games"].size());
        } catch (const std::exception&) {
        }
    }
    struct statvfs fs {};
    std::uint64_t free_bytes = 0;
    // Uses the blocks open to ordinary users, not those reserved for root: 1000 blocks of 4096
    // bytes give 4096000. If the call fails the figure stays 0.
    if (::statvfs(ctx.library.c_str(), &fs) == 0)
        free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
    // A steady clock does not jump when the system time is changed, so the uptime cannot go
    // backwards.
    auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - ctx.started)
            .count();
    send_json(res, json{{"version", VERSION},
                        {"games", games},
                        {"enabled_users", count(ctx, "SELECT COUNT(*) FROM users WHERE enabled = 1")},
                        {"open_tickets", open_ticket_count(ctx)},
                        {"library_free_bytes", free_bytes},
                        {"download_limit_bps", ctx.download_limit_bps},
                        {"max_upload_bytes", ctx.max_upload_bytes},
                        {"uptime_seconds", static_cast<std::int64_t>(uptime)}});
}

}  // namespace

void reconcile_manifests(Context& ctx) {
    remove_stale_temporaries(ctx, "api");
    auto lock = ctx.db.lock();
    for (const std::string name : {"dependencies", "runtimes"}) {
        adopt_manifest(ctx, name);
        auto doc = load_document(ctx, name);
        if (!doc) continue;
        std::string wanted = doc->body + "\n";
        auto present = read_library_file(ctx, manifest_file(name), MAX_DOCUMENT_BYTES + 2);
        if (present == wanted) continue;
        // The file is the previous revision when the server stopped between
        // the commit and the rename; anything else was put there by hand and
        // is kept as a backup before the committed revision replaces it.
        if (present && !present->empty()) {
            std::string body = present->substr(0, present->size() - (present->back() == '\n' ? 1 : 0));
            auto latest =
                ctx.db.prepare("SELECT body FROM document_backups WHERE name = ? ORDER BY id DESC LIMIT 1");
            bool previous = latest.with(name).step() && latest.text(0) == body;
            bool document = false;
            try {
                document = parse_capped(body).is_object();
            } catch (const std::exception&) {
            }
            if (!previous && document)
                ctx.db
                    .prepare(
                        "INSERT INTO document_backups (name, revision, body, created) VALUES (?, ?, ?, ?)")
                    .with(name, doc->revision, body, now_seconds())
                    .run();
        }
        write_library_file(ctx, manifest_file(name), wanted);
    }
}

// The handlers keep a pointer to ctx, not a copy, so it must outlive the router.
void add_document_routes(Router& server, Context& ctx) {
    Context* c = &ctx;
    // The group matches one path segment without a slash and is what document_name reads as the
    // name.
    const char* one = R"(/api/v2/admin/documents/([^/]+))";
    route(server, "GET", one, [c](const auto& req, auto& res) { get_document(*c, req, res); });
    // Room for a document just over the limit, so its refusal can say why.
    route(
        server, "PUT", one, [c](const auto& req, auto& res) { put_document(*c, req, res); }, 24u << 20);
    route(server, "GET", R"(/api/v2/admin/documents/([^/]+)/backups)",
          [c](const auto& req, auto& res) { list_backups(*c, req, res); });
    route(server, "POST", R"(/api/v2/admin/documents/([^/]+)/restore)",
          [c](const auto& req, auto& res) { restore(*c, req, res); });
    route(server, "GET", "/api/v2/admin/status", [c](const auto& req, auto& res) { status(*c, req, res); });
}

}  // namespace oxle::server
