#pragma once
// Helpers of the end-to-end installation tests: what a folder holds (files,
// their execute bits and folders) compared with what a package holds, the
// names beside an installation, and waiting for what a started program does.
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "state/json.hpp"
#include "support/files.hpp"
#include "support/waiting.hpp"

namespace oxle::e2e {

namespace fs = std::filesystem;
using test::eventually;
using test::read_file;
using test::write_file;

// Relative path -> content. Folders are "name/" -> "<dir>"; files carry
// their execute bits in octal ("111:", "000:"), or "?:" when modes are not
// compared, before their bytes.
using Tree = std::map<std::string, std::string>;

inline std::string file_entry(const std::string& bytes, std::optional<unsigned> execute_bits) {
    if (!execute_bits) return "?:" + bytes;
    const unsigned bits = *execute_bits & 0111;
    std::string octal = {char('0' + ((bits >> 6) & 1)), char('0' + ((bits >> 3) & 1)),
                         char('0' + (bits & 1))};
    return octal + ":" + bytes;
}

// A JSON document the client wrote.
inline Json read_document(const fs::path& path) {
    return parse_json_limited(read_file(path));
}

// What `folder` holds; links show as "<link>" so they never pass for files.
inline Tree tree_of(const fs::path& folder, bool with_modes = true) {
    Tree out;
    if (!fs::exists(folder)) return out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = fs::relative(it->path(), folder).generic_string();
        const fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            out[name] = "<link>";
        } else if (fs::is_directory(status)) {
            out[name + "/"] = "<dir>";
        } else {
            const auto bits = static_cast<unsigned>(status.permissions() & fs::perms::all);
            out[name] =
                file_entry(read_file(it->path()), with_modes ? std::optional<unsigned>(bits) : std::nullopt);
        }
    }
    return out;
}

// What a ZIP archive (as bytes) extracts to, read with libzip on its own.
inline Tree zip_tree(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) throw std::runtime_error("zip source failed");
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        throw std::runtime_error(std::string("not a ZIP archive: ") + zip_error_strerror(&error));
    }
    Tree out;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const std::string name = zip_get_name(archive, index, 0);
        // Parent folders appear whether or not the archive lists them.
        for (std::size_t slash = name.find('/'); slash != std::string::npos && slash + 1 < name.size();
             slash = name.find('/', slash + 1))
            out[name.substr(0, slash + 1)] = "<dir>";
        if (name.back() == '/') {
            out[name] = "<dir>";
            continue;
        }
        zip_stat_t stat;
        zip_stat_index(archive, index, 0, &stat);
        std::string data(stat.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, index, 0);
        const zip_int64_t got = file ? zip_fread(file, data.data(), data.size()) : -1;
        if (file) zip_fclose(file);
        if (got != static_cast<zip_int64_t>(data.size())) {
            zip_discard(archive);
            throw std::runtime_error("could not read " + name);
        }
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(archive, index, 0, &system, &attributes);
        out[name] = file_entry(data, system == ZIP_OPSYS_UNIX ? (attributes >> 16) : 0);
    }
    zip_discard(archive);
    return out;
}

// Names of the entries of `folder` (none when it is missing).
inline std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    std::error_code error;
    if (!fs::is_directory(folder, error)) return out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// Entries beside `target` whose names start with its name followed by `marker`.
inline std::vector<fs::path> siblings(const fs::path& target, const std::string& marker) {
    std::vector<fs::path> out;
    const std::string prefix = target.filename().string() + marker;
    for (const auto& name : names_in(target.parent_path()))
        if (name.starts_with(prefix)) out.push_back(target.parent_path() / name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace oxle::e2e
