/*
 * Loads, holds and saves the client's JSON documents under one root folder, and computes SHA-256
 * digests of text and files. Construction settles the folders and the writer, builds default
 * settings, imports from the legacy folder when settings.json is absent, and then reads the
 * documents into memory. Saving goes through State::write, which takes the state's lock and hands
 * serialised text to the writer. The saving methods call it with that lock already held, so the
 * lock must be one the same thread can take again.
 */
#include "state/state.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include <openssl/evp.h>

#include "state/files.hpp"

namespace fs = std::filesystem;

namespace oxle {
namespace {

constexpr const char* SETTINGS = "settings.json";
constexpr const char* INSTALLED = "installed.json";
constexpr const char* FAVOURITES = "favourites.json";
constexpr const char* RECENT = "recent.json";
constexpr const char* V1_CONFIG = "config.json";
constexpr const char* IMPORT_BACKUP = "v1-import-backup";

// The value each document has when its file is absent.
Json empty_document(std::string_view name) {
    if (name == FAVOURITES) {
        return Json{{"games", Json::array()}};
    }
    if (name == INSTALLED || name == RECENT) {
        return Json{{"games", Json::object()}};
    }
    return Json::object();
}

std::string unreadable(const fs::path& path) {
    return "Could not read " + path.filename().string() + "; the file was left unchanged.";
}

}  // namespace

// An absent file gives the fallback, while a failed lookup, read or parse throws. Callers
// therefore cannot mistake a damaged document for a missing one and save defaults over it.
Json read_json(const fs::path& path, const Json& fallback) {
    std::error_code ec;
    bool present = fs::exists(path, ec);
    if (ec) {
        throw StateError(unreadable(path));
    }
    if (!present) {
        return fallback;  // a copy: the caller may change it freely
    }
    std::string text;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw StateError(unreadable(path));
        }
        std::ostringstream buffer;
        buffer << in.rdbuf();
        // An empty file sets only the fail bit of the buffer, so it passes this test and is
        // refused by the parser below.
        if (in.bad() || buffer.bad()) {
            throw StateError(unreadable(path));
        }
        text = std::move(buffer).str();
    }
    try {
        return parse_json_limited(text);
    } catch (const std::exception&) {
        throw StateError(unreadable(path));
    }
}

std::string default_origin() {
    return default_origin(assets_folder());
}

std::string default_origin(const fs::path& assets_folder) {
    // The compiled-in origin stands in only when server.json is absent; a file that exists must
    // supply a usable one itself.
    Json bundled = read_json(assets_folder / "server.json", Json{{"origin", OXLE_PUBLIC_ORIGIN}});
    if (!bundled.is_object() || !bundled.contains("origin") || !bundled["origin"].is_string()) {
        throw StateError("The bundled server.json must hold an \"origin\" text.");
    }
    std::string origin = validate_origin(bundled["origin"].get<std::string>());
    if (origin.rfind("https://", 0) != 0) {
        throw StateError("The bundled public server address must use HTTPS.");
    }
    return origin;
}

State::State() : State(StateOptions{}) {}

State::State(fs::path root, std::optional<fs::path> legacy) {
    StateOptions options;
    options.root = std::move(root);
    options.legacy = std::move(legacy);
    construct(std::move(options));
}

State::State(StateOptions options) {
    construct(std::move(options));
}

// The order matters: root, legacy and writer must be set before import_v1 uses them, and the
// import must finish before the documents are read, because it may create them.
void State::construct(StateOptions options) {
    root = options.root ? *options.root : data_root();
    fs::create_directories(root);
    legacy = options.legacy ? *options.legacy : data_root("OxleGameLibrary");
    writer = options.writer ? options.writer : std::make_shared<FileWriter>();

    Json defaults = Json::object();
    defaults["origin"] = options.assets ? default_origin(*options.assets) : default_origin();
    defaults["install_dir"] = (home_folder() / "OxleGameLibrary" / "Games").make_preferred().string();
    defaults["minecraft_username"] = "Player";
    defaults["limit_kib"] = 0;
    defaults["close_to_tray"] = false;

    // The presence of settings.json alone marks the import as done. The import may change the
    // defaults, which are then used below.
    if (!fs::exists(root / SETTINGS)) {
        import_v1(defaults);
    }

    Json stored = read_json(root / SETTINGS, Json::object());
    if (!stored.is_object()) {
        throw StateError("settings.json does not hold a settings object; the file was left unchanged.");
    }
    settings = std::move(defaults);
    // The merge covers top-level members only: a stored {"limit_kib": 500} replaces the 0 and
    // leaves the other defaults standing, but a stored nested object would replace the whole
    // value.
    settings.update(stored);  // the file wins; unknown keys are kept, in file order

    installed = read_json(root / INSTALLED, empty_document(INSTALLED));
    favourites = read_json(root / FAVOURITES, empty_document(FAVOURITES));
    recent = read_json(root / RECENT, empty_document(RECENT));
}

// Carries the legacy documents into the new root and leaves the legacy folder itself unwritten. A
// legacy file that exists but cannot be read stops the import with StateError.
void State::import_v1(Json& defaults) {
    Json config = read_json(legacy / V1_CONFIG, Json::object());
    if (config.is_object()) {
        for (const char* key : {"install_dir", "minecraft_username"}) {
            auto it = config.find(key);
            // A value of another type is ignored, so the default stays.
            if (it != config.end() && it->is_string()) {
                defaults[key] = *it;
            }
        }
    }

    fs::path backup = root / IMPORT_BACKUP;
    fs::create_directories(backup);
    for (const char* name : {V1_CONFIG, INSTALLED, FAVOURITES, RECENT}) {
        Json value = read_json(legacy / name, empty_document(name));
        // The backup holds the parsed value written out again, not the original bytes; an absent
        // legacy file is recorded as its empty document.
        write(backup / name, value);
        // A document already in the root is kept, so repeating an interrupted import does not
        // overwrite it. The legacy config.json goes to the backup alone, its two values travelling
        // through the defaults.
        if (std::string_view(name) != V1_CONFIG && !fs::exists(root / name)) {
            write(root / name, value);
        }
    }
    // Last, so an import that stops part-way runs again at the next start.
    write(root / SETTINGS, defaults);
}

void State::write(const fs::path& path, const Json& value) {
    std::lock_guard guard(lock);
    writer->replace(path, dump_document(value));
}

// Holding the lock across all four writes keeps other saves from slipping in between. The files
// are still replaced one at a time, so an exception part-way leaves the earlier ones already
// updated.
void State::save() {
    std::lock_guard guard(lock);
    write(root / SETTINGS, settings);
    write(root / INSTALLED, installed);
    write(root / FAVOURITES, favourites);
    write(root / RECENT, recent);
}

void State::save_installed(const Json& record) {
    std::lock_guard guard(lock);
    // The file comes first: if writing throws, the record in memory keeps its old value.
    write(root / INSTALLED, record);
    installed = record;
}

// Hashes origin and id together, so the same id on two servers gives two folders. The id 17 and
// the id "17" yield the same text and thus the same folder.
std::string State::account_folder_name(const std::string& origin, const Json& user) {
    const Json* id = nullptr;
    if (user.is_object()) {
        if (auto it = user.find("id"); it != user.end()) {
            id = &*it;
        }
    }
    std::string text;
    if (id != nullptr && id->is_string()) {
        text = id->get<std::string>();
    } else if (id != nullptr && id->is_number()) {
        text = id->dump();  // integers in decimal
    } else {
        // Without an id every such account would share one folder.
        throw StateError("The signed-in account has no id.");
    }
    // 24 hexadecimal digits keep 96 bits of the digest and contain no character that is awkward in
    // a folder name.
    return sha256_hex(origin + ":" + text).substr(0, 24);
}

fs::path State::account_file(const Json& user, const std::string& name) {
    std::string origin;
    {
        // The lock covers just the copy of the origin; hashing and folder creation run without it.
        std::lock_guard guard(lock);
        auto it = settings.find("origin");
        if (it != settings.end() && it->is_string()) {
            origin = it->get<std::string>();
        }
    }
    fs::path folder = root / "accounts" / account_folder_name(origin, user);
    fs::create_directories(folder);
    return folder / name;
}

namespace {

std::string hex_digest(const unsigned char* digest, unsigned int size) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (unsigned int i = 0; i < size; ++i) {
        // The high four bits come first: byte 0xAF gives "a", then "f".
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0f]);
    }
    return out;
}

struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

std::string sha256_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
        throw StateError("SHA-256 is not available.");
    }
    return hex_digest(digest.data(), size);
}

// An exception from before_block passes to the caller, with the descriptor and the digest context
// released by their owners. An empty file yields the digest of no input without calling
// before_block.
std::string file_sha256(const fs::path& path, const std::function<void()>& before_block) {
    FileDescriptor file = open_for_reading(path);
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw StateError("SHA-256 is not available.");
    // Read in pieces that stay in the processor's cache between the copy and
    // the hash; the caller's step still comes once per block, before the
    // block is hashed.
    constexpr std::size_t PIECE = 16 * 1024;
    // The offset test below meets each block boundary only if a block is a whole number of pieces.
    // With four pieces to a block, the step would run at offsets 0, 65536, 131072 and so on.
    static_assert(SHA256_BLOCK % PIECE == 0);
    std::unique_ptr<char[]> buffer(new char[PIECE]);
    for (std::size_t offset = 0;; offset += PIECE) {
        const std::size_t filled = read_fully(file.get(), buffer.get(), PIECE, path);
        // Reached by an empty file or one that ends exactly on a piece: 16384 bytes fill the first
        // read and the second returns 0.
        if (filled == 0) break;
        if (offset % SHA256_BLOCK == 0 && before_block) before_block();
        EVP_DigestUpdate(context.get(), buffer.get(), filled);
        // read_fully returns less than asked only at the end of the file, so 20000 bytes finish
        // after reads of 16384 and 3616.
        if (filled < PIECE) break;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_DigestFinal_ex(context.get(), digest.data(), &size);
    return hex_digest(digest.data(), size);
}

}  // namespace oxle
