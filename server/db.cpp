/*
 * Wraps SQLite so that failures while opening, preparing, binding or running become exceptions,
 * with a full disk told apart as StorageFull. A Db owns the one connection and hands out Stmt
 * objects, which are bound, stepped and read while the caller holds the Db's lock. The schema code
 * reads the version number kept in the database and runs the missing steps in one transaction. It
 * has to run before anything that touches the tables, the pruning of old records at the end
 * included.
 */
#include "db.hpp"

#include <ctime>
#include <stdexcept>
#include <string_view>

namespace oxle::server {

namespace {
// Call this right after the failing SQLite call: the code and message are those of the
// connection's latest call, and another call in between would replace them.
[[noreturn]] void fail(sqlite3* db, const char* what) {
    if (sqlite3_errcode(db) == SQLITE_FULL) throw StorageFull();
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}
}  // namespace

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    // The length is passed along, so the text needs no terminating zero. When preparing fails
    // SQLite leaves `stmt_` null, so nothing leaks although the destructor does not run after a
    // throwing constructor.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        fail(db, "Preparing a statement failed");
}

Stmt::~Stmt() {
    sqlite3_finalize(stmt_);
}

// Placeholders count from 1, whereas the columns read by integer(), text() and is_null() count
// from 0.
Stmt& Stmt::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "Binding failed");
    return *this;
}

Stmt& Stmt::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's string may be gone
    // before the statement is stepped.
    if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK)
        fail(db_, "Binding failed");
    return *this;
}

Stmt& Stmt::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) fail(db_, "Binding failed");
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Also reached when another connection still holds its lock after the busy timeout.
    fail(db_, "A database statement failed");
}

std::int64_t Stmt::integer(int column) const {
    // NULL reads as 0 here; use is_null() where the two must differ.
    return sqlite3_column_int64(stmt_, column);
}

std::string Stmt::text(int column) const {
    // The text is fetched before its length because this call may convert the value to UTF-8, and
    // the byte count must be that of the converted form.
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!data) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool Stmt::is_null(int column) const {
    // Ask this before reading the column with text() or integer(), since SQLite leaves the type
    // undefined after a conversion.
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Db::Db(const std::filesystem::path& file) {
    // FULLMUTEX protects single SQLite calls only; groups of statements still need lock().
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which must be closed here because ~Db()
        // does not run after a throwing constructor. The message is copied first, as it belongs to
        // that handle.
        std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        throw std::runtime_error("Cannot open the database " + file.string() + ": " + message);
    }
    // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    exec("PRAGMA journal_mode=WAL");
    // SQLite keeps this setting per connection, and the ON DELETE CASCADE rules in the schema
    // depend on it.
    exec("PRAGMA foreign_keys=ON");
    exec("PRAGMA secure_delete=ON");
}

Db::~Db() {
    // SQLite refuses to close a connection with unfinished statements, so every Stmt must be
    // destroyed before its Db.
    sqlite3_close(db_);
}

namespace {

void row_changed(void* watcher, int op, const char*, const char* table, sqlite3_int64) {
    // Runs inside the sqlite3_step() that changes the row, so the watcher must not use this
    // connection itself.
    if (op == SQLITE_UPDATE || op == SQLITE_DELETE)
        (*static_cast<std::function<void(std::string_view)>*>(watcher))(table ? table : "");
}

// SQLite empties a whole table at once for a DELETE without WHERE, and then
// reports no row. Ignoring the permission check for deletes from our tables
// is its documented way to delete row by row instead, so every row is reported.
int delete_row_by_row(void*, int action, const char* table, const char*, const char*, const char*) {
    // rfind at position 0 tests for a prefix: "sessions" gets SQLITE_IGNORE, while SQLite's own
    // "sqlite_sequence" stays at SQLITE_OK.
    if (action == SQLITE_DELETE && table && std::string_view(table).rfind("sqlite_", 0) != 0)
        return SQLITE_IGNORE;
    return SQLITE_OK;
}

}  // namespace

void Db::watch_changes(std::function<void(std::string_view table)> changed) {
    auto lock = this->lock();
    changed_ = std::move(changed);
    // SQLite keeps the address of `changed_`, which stays valid because a Db cannot be copied; the
    // function is stored before the hook can fire.
    sqlite3_update_hook(db_, row_changed, &changed_);
    sqlite3_set_authorizer(db_, delete_row_by_row, nullptr);
}

void Db::exec(const char* sql) {
    char* error = nullptr;
    if (int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
        // Throwing skips the free further down, so the full-disk path releases the message here;
        // on the other path this frees null, which does nothing.
        sqlite3_free(rc == SQLITE_FULL ? error : nullptr);
        if (rc == SQLITE_FULL) throw StorageFull();
        std::string message = error ? error : "unknown error";
        sqlite3_free(error);
        throw std::runtime_error("A database command failed: " + message);
    }
}

namespace {

int user_version(Db& db) {
    auto stmt = db.prepare("PRAGMA user_version");
    return stmt.step() ? static_cast<int>(stmt.integer(0)) : 0;
}

// The first schema, which databases written before versions were kept hold
// without a version number.
void create_first_schema(Db& db) {
    // IF NOT EXISTS leaves the tables of an unversioned database alone. `audit.user_id` has no
    // foreign key, so the events of a deleted account stay.
    db.exec(R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('admin', 'member')),
  enabled INTEGER NOT NULL DEFAULT 1,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  device TEXT NOT NULL,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS invitations (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  code_hash TEXT NOT NULL UNIQUE,
  role TEXT NOT NULL CHECK (role IN ('admin', 'member')),
  created_by INTEGER,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  used_by INTEGER
);
CREATE TABLE IF NOT EXISTS collections (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  games TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
  name TEXT PRIMARY KEY,
  revision INTEGER NOT NULL,
  body TEXT NOT NULL,
  updated INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS audit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER,
  action TEXT NOT NULL,
  detail TEXT NOT NULL,
  created INTEGER NOT NULL
);
)sql");
}

// Version 2: indexes for pruning by age and for a member's collections.
void migrate_to_2(Db& db) {
    db.exec(R"sql(
CREATE INDEX IF NOT EXISTS audit_created ON audit (created);
CREATE INDEX IF NOT EXISTS sessions_expires ON sessions (expires);
CREATE INDEX IF NOT EXISTS collections_user ON collections (user_id);
)sql");
}

// Version 3: tickets with their messages, document backups and pending uploads.
void migrate_to_3(Db& db) {
    // Deleting a user removes their tickets and, through those, the messages. A message refers to
    // its writer without a foreign key and carries its own username and role, so it stays readable
    // when the writer's account is gone but the ticket remains.
    db.exec(R"sql(
CREATE TABLE IF NOT EXISTS tickets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  subject TEXT NOT NULL,
  game_id TEXT NOT NULL,
  status TEXT NOT NULL,
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS tickets_user ON tickets (user_id);
CREATE TABLE IF NOT EXISTS ticket_messages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ticket_id INTEGER NOT NULL REFERENCES tickets(id) ON DELETE CASCADE,
  user_id INTEGER,
  username TEXT NOT NULL,
  role TEXT NOT NULL,
  body TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS ticket_messages_ticket ON ticket_messages (ticket_id);
CREATE TABLE IF NOT EXISTS document_backups (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  revision INTEGER NOT NULL,
  body TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS document_backups_name ON document_backups (name, id);
CREATE TABLE IF NOT EXISTS uploads (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  received INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL
);
)sql");
}

}  // namespace

void create_schema(Db& db) {
    auto lock = db.lock();
    int version = user_version(db);
    if (version > SCHEMA_VERSION)
        throw std::runtime_error("The database has schema version " + std::to_string(version) +
                                 ", newer than this server knows (" + std::to_string(SCHEMA_VERSION) +
                                 "). Use a newer server.");
    // A new migration step needs a higher SCHEMA_VERSION, or this return skips it on databases
    // already at the current one.
    if (version == SCHEMA_VERSION) return;  // nothing to write, which a full disk could refuse
    // The version number is written in the same transaction, so a failure in any step rolls back
    // tables and number together and the next start begins from the old version.
    Transaction tx(db);
    // The steps run in ascending order: version 1 runs the last two, version 3 has already
    // returned.
    if (version < 1) create_first_schema(db);  // also adopts an unversioned database
    if (version < 2) migrate_to_2(db);
    if (version < 3) migrate_to_3(db);
    // Counting a member's recent messages (the writing limits) must not scan them all.
    db.exec("CREATE INDEX IF NOT EXISTS ticket_messages_user ON ticket_messages (user_id, created)");
    db.exec(("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
    tx.commit();
}

void prune_records(Db& db, int retention_days) {
    // The days are widened before multiplying, as 25,000 days already exceed 32 bits in seconds.
    // With 90 days the cutoff lies 7,776,000 seconds back.
    std::int64_t cutoff =
        static_cast<std::int64_t>(std::time(nullptr)) - std::int64_t{retention_days} * 86400;
    auto lock = db.lock();
    db.prepare("DELETE FROM audit WHERE created < ?").with(cutoff).run();
    // The table holds no time of revocation, so a revoked session is judged by its creation time.
    // One that merely expired keeps its row until its expiry is older than the cutoff.
    db.prepare("DELETE FROM sessions WHERE expires < ? OR (revoked = 1 AND created < ?)")
        .with(cutoff, cutoff)
        .run();
}

}  // namespace oxle::server
