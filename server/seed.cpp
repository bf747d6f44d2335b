/*
 * Prepares a data folder at start-up: one path makes sure of a named administrator, the other
 * fills an unused folder with demo content. Demo seeding checks for existing users or documents,
 * stores the catalogue, then creates the accounts that the invitation, collection and
 * conversations refer to by id. The credentials are saved to a file and printed last.
 */
#include "seed.hpp"

#include "accounts.hpp"
#include "crypto.hpp"
#include "documents.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace oxle::server {

namespace {

constexpr const char* DEMO_MEMBER = "player";
constexpr const char* DEMO_ADMIN = "curator";

// A variable set to an empty text counts as unset.
std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

// One row in either table is enough, so a folder with accounts but no documents also counts as in
// use.
bool data_folder_in_use(Context& ctx) {
    auto lock = ctx.db.lock();
    return ctx.db.prepare("SELECT 1 FROM users").step() || ctx.db.prepare("SELECT 1 FROM documents").step();
}

// Owner-only from the first byte: the file holds passwords.
void write_private_file(const std::filesystem::path& file, const std::string& text) {
    // The 0600 here applies only when the file is created; the fchmod below narrows the mode of
    // one that already exists. O_NOFOLLOW refuses a link under the file's name.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("Cannot write " + file.string());
    ::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            ::close(fd);
            throw std::runtime_error("Cannot write " + file.string());
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace

// The name is normalised before the lookup, so the check, the new account and the messages all use
// the same form. An existing account never gets a new password or role here.
void ensure_admin(Context& ctx, const std::string& typed, std::ostream& out) {
    std::string name = normalise_username(typed);
    if (auto problem = username_problem(name); !problem.empty()) throw std::runtime_error(problem);
    if (user_exists(ctx, name)) {
        // The way back in when no enabled administrator is left: an existing
        // administrator named here is enabled again, with its password unchanged.
        bool enabled = false;
        std::int64_t id = 0;
        {
            auto lock = ctx.db.lock();
            // The conditions leave members and enabled administrators alone, so one changed row
            // means exactly that a disabled administrator was enabled. In the other cases the
            // function returns without an audit entry or output.
            ctx.db
                .prepare("UPDATE users SET enabled = 1 WHERE username = ? AND role = 'admin' AND enabled = 0")
                .with(name)
                .run();
            enabled = ctx.db.changes() == 1;
            auto find = ctx.db.prepare("SELECT id FROM users WHERE username = ?");
            if (find.with(name).step()) id = find.integer(0);
        }
        if (enabled) {
            audit(ctx, id, "admin_enabled", "Administrator " + name + " enabled again at start-up");
            out << "administrator enabled again: " << name << "\n";
            out.flush();
        }
        return;
    }
    const char* given = std::getenv("OXLE_ADMIN_PASSWORD");
    // An empty variable counts as unset and leads to a generated password. Both kinds must pass
    // password_problem before the account is created.
    std::string password = given && *given ? std::string(given) : new_password();
    if (auto problem = password_problem(password); !problem.empty())
        throw std::runtime_error("OXLE_ADMIN_PASSWORD: " + problem);
    std::int64_t id = create_user(ctx, name, password, "admin");
    audit(ctx, id, "admin_created", "Administrator " + name + " created at start-up");
    // A password from the environment is not repeated in the output; a generated one has to be, as
    // the operator has no other way to learn it here.
    if (given && *given)
        out << "administrator created: " << name << " (password from OXLE_ADMIN_PASSWORD)\n";
    else
        out << "administrator created: " << name << ' ' << password << "\n";
    out.flush();
}

void seed_demo(Context& ctx, std::ostream& out) {
    auto accounts_file = ctx.data / "demo-accounts.txt";
    // Checked before any password or account is made, so a later start leaves the existing
    // accounts alone and only points to the accounts file.
    if (data_folder_in_use(ctx)) {
        out << "demo: the data folder already holds a library; nothing seeded (demo accounts in "
            << accounts_file.string() << ")\n";
        out.flush();
        return;
    }
    std::string member_password = env_or("OXLE_DEMO_MEMBER_PASSWORD", new_password());
    std::string admin_password = env_or("OXLE_DEMO_ADMIN_PASSWORD", new_password());
    // Both passwords are checked before the first write: failing between the two accounts would
    // leave a folder that counts as in use, and the next start would not seed it.
    for (const auto* password : {&member_password, &admin_password})
        if (auto problem = password_problem(*password); !problem.empty())
            throw std::runtime_error("Demo password: " + problem);

    json catalog = demo_catalog(ctx);
    store_document(ctx, "catalog", catalog);

    std::int64_t member = create_user(ctx, DEMO_MEMBER, member_password, "member");
    std::int64_t admin = create_user(ctx, DEMO_ADMIN, admin_password, "admin");
    // Needs the administrator's id, so it comes after both accounts.
    std::string join_code = create_invitation(ctx, admin, "member", 24 * 30);
    if (const char* fixed = std::getenv("OXLE_DEMO_JOIN_CODE"); fixed && *fixed) {
        // A fixed code for scripted runs: replace the generated one.
        std::string code = normalise_code(fixed);
        if (code.empty()) throw std::runtime_error("OXLE_DEMO_JOIN_CODE is empty.");
        auto lock = ctx.db.lock();
        // The row is found by the hash of the generated code, normalised first, and gets the hash
        // of the fixed code in the same form.
        ctx.db.prepare("UPDATE invitations SET code_hash = ? WHERE code_hash = ?")
            .with(sha256_hex(code), sha256_hex(normalise_code(join_code)))
            .run();
        // The code is shown as it was given; only its normalised form went into the hash.
        join_code = fixed;
    }
    {
        // The block releases the lock before the conversations are seeded.
        auto lock = ctx.db.lock();
        json picks = json::array({"starfall-drift", "ember-keep", "team-fortress-2"});
        ctx.db.prepare("INSERT INTO collections (user_id, name, games) VALUES (?, ?, ?)")
            .with(member, "Weekend picks", picks.dump())
            .run();
    }
    std::string second_password = seed_demo_conversations(ctx, member, admin, DEMO_ADMIN);
    audit(ctx, admin, "demo_seeded", "Demo library created");

    std::string lines = std::string("demo member: ") + DEMO_MEMBER + " " + member_password + "\n" +
                        "demo administrator: " + DEMO_ADMIN + " " + admin_password + "\n" +
                        "demo join code: " + join_code + "\n" + "demo second member: " + DEMO_SECOND_MEMBER +
                        " " + second_password + "\n";
    // Saved before printing, so a file that cannot be written throws before any password reaches
    // `out`. Both use the same text and cannot differ.
    write_private_file(accounts_file, lines);
    out << lines << "demo: " << catalog["games"].size() << " games in " << ctx.library.string()
        << "; accounts saved in " << accounts_file.string() << "\n";
    out.flush();
}

}  // namespace oxle::server
