#pragma once
// A thin layer over one SQLite connection. Every statement is prepared with
// placeholders; values from requests are only ever bound, never spliced in.
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace oxle::server {

// The disk holding the database or the library is full. Nothing of the
// failed step was kept; the caller answers 507.
class StorageFull : public std::runtime_error {
  public:
    StorageFull()
        : std::runtime_error(
              "The server's disk is full, so nothing was changed. Try again once its operator has freed "
              "space.") {}
};

class Stmt {
  public:
    Stmt(sqlite3* db, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int index, std::int64_t value);
    Stmt& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Stmt& bind(int index, std::string_view value);
    Stmt& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Stmt& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Stmt& bind_null(int index);

    // Binds the arguments to placeholders 1, 2, ... in order.
    template <typename... Args>
    Stmt& with(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    // True while a row is available; false when the statement is done.
    bool step();
    void run() {
        while (step()) {
        }
    }

    std::int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Db {
  public:
    explicit Db(const std::filesystem::path& file);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Runs fixed SQL text (schema, transactions); never request data.
    void exec(const char* sql);
    Stmt prepare(std::string_view sql) { return Stmt(db_, sql); }
    std::int64_t last_id() const { return sqlite3_last_insert_rowid(db_); }
    int changes() const { return sqlite3_changes(db_); }

    // Handlers hold this lock across each group of statements that belongs together.
    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(mutex_); }

    // Calls `changed(table)` on the writing thread whenever a row is updated
    // or deleted through this connection, before the change is committed.
    // Inserts are not reported. One watcher; set it before serving.
    void watch_changes(std::function<void(std::string_view table)> changed);

  private:
    sqlite3* db_ = nullptr;
    std::recursive_mutex mutex_;
    std::function<void(std::string_view)> changed_;
};

// Commits at `commit()`, rolls back when left without it.
class Transaction {
  public:
    explicit Transaction(Db& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
    ~Transaction() {
        if (!done_) {
            try {
                db_.exec("ROLLBACK");
            } catch (...) {
            }
        }
    }
    void commit() {
        db_.exec("COMMIT");
        done_ = true;
    }

  private:
    Db& db_;
    bool done_ = false;
};

// The schema version this server writes (SQLite's user_version).
constexpr int SCHEMA_VERSION = 3;
// Creates the tables, or brings an older database up to SCHEMA_VERSION step by
// step; refuses a database of a newer version.
void create_schema(Db& db);
// Removes audit events older than `retention_days` and sessions that ended that long ago.
void prune_records(Db& db, int retention_days);

}  // namespace oxle::server
