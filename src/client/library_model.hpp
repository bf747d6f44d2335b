#pragma once
// What the library view knows about the catalogue apart from widgets: the
// genre heading of an entry, the searchable text, and a per-entry index
// (folded sort key, search text, heading, section flag) that is built once
// per catalogue so that searching, filtering and grouping ten thousand
// entries stays cheap. Header-only; used by the library view and its tests.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QString>

#include <unicode/stringoptions.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "package/catalog.hpp"
#include "package/guard.hpp"
#include "state/json.hpp"

namespace oxle::library_model {

inline const QString OTHER_GAMES = QStringLiteral("Other Games");
inline const QString MINECRAFT = QStringLiteral("Minecraft");
// A filter choice naming a collection: this prefix, then its name.
inline const QString COLLECTION_PREFIX = QStringLiteral("Collection: ");

// Full Unicode case folding (so "Straße" and "STRASSE" fold alike).
inline std::string fold(std::string_view text) {
    return case_fold(text);
}

// The entry's name as text (absent: empty).
inline std::string name_text(const Json& entry) {
    return text_of(json_member(entry, "name"));
}

// A collection's name as the filter shows it.
inline QString collection_name(const Json& collection) {
    return QString::fromStdString(text_of(json_member(collection, "name")));
}

namespace detail {

// Lower case (context-aware, so a final sigma comes out right) or, for one
// letter, its full title-case mapping ("ß" gives "Ss").
inline QString icu_map(const QString& text, bool title) {
    if (text.isEmpty()) return text;
    // Whole-string titling needs no word-break rules; one map per thread.
    thread_local struct Map {
        UCaseMap* map = nullptr;
        Map() {
            UErrorCode status = U_ZERO_ERROR;
            map = ucasemap_open("", U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT, &status);
            if (U_FAILURE(status)) map = nullptr;
        }
        ~Map() { ucasemap_close(map); }
    } titles;
    if (title && !titles.map) return text.toUpper();
    const auto* source = reinterpret_cast<const UChar*>(text.utf16());
    const int32_t length = int32_t(text.size());
    QString out(length * 3 + 4, Qt::Uninitialized);
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        auto* target = reinterpret_cast<UChar*>(out.data());
        const int32_t capacity = int32_t(out.size());
        const int32_t written = title
                                    ? ucasemap_toTitle(titles.map, target, capacity, source, length, &status)
                                    : u_strToLower(target, capacity, source, length, "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(written);
            continue;
        }
        if (U_FAILURE(status)) return text;
        out.resize(written);
        return out;
    }
    return text;
}

}  // namespace detail

// Title case: the first letter of every run of letters in title case, every
// other letter lower case; anything that is not a letter (an apostrophe, a
// hyphen, a digit, a space) ends a run. "sci-fi" gives "Sci-Fi", "TOWER
// DEFENSE" gives "Tower Defense", "they're" gives "They'Re".
inline QString title_case(const QString& text) {
    QString out;
    out.reserve(text.size());
    const qsizetype size = text.size();
    qsizetype at = 0;
    auto code_point_at = [&](qsizetype i, qsizetype& width) -> char32_t {
        const QChar c = text.at(i);
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            width = 2;
            return QChar::surrogateToUcs4(c, text.at(i + 1));
        }
        width = 1;
        return c.unicode();
    };
    while (at < size) {
        qsizetype width = 1;
        char32_t cp = code_point_at(at, width);
        if (!QChar::isLetter(cp)) {
            out += text.mid(at, width);
            at += width;
            continue;
        }
        const qsizetype start = at;
        const qsizetype first_width = width;
        at += width;
        while (at < size) {
            cp = code_point_at(at, width);
            if (!QChar::isLetter(cp)) break;
            at += width;
        }
        const QString first = text.mid(start, first_width);
        out += detail::icu_map(first, true);
        if (at > start + first_width) {
            // Lower-case the run as a whole so context rules (a final sigma)
            // see the letters around them, then drop the first letter's part.
            const QString lowered_run = detail::icu_map(text.mid(start, at - start), false);
            const QString lowered_first = detail::icu_map(first, false);
            out += lowered_run.startsWith(lowered_first)
                       ? lowered_run.mid(lowered_first.size())
                       : detail::icu_map(text.mid(start + first_width, at - start - first_width), false);
        }
    }
    return out;
}

// How a field prints when written as text: lists and objects with their
// text items in single quotes, null as None, a missing field as an empty list.
namespace detail {

inline void append_printed(std::string& out, const Json& value, bool nested) {
    switch (value.type()) {
        case Json::value_t::string: {
            const std::string& text = value.get_ref<const std::string&>();
            if (!nested) {
                out += text;
                return;
            }
            const bool has_single = text.find('\'') != std::string::npos;
            const bool has_double = text.find('"') != std::string::npos;
            const char quote = has_single && !has_double ? '"' : '\'';
            out += quote;
            for (const char c : text) {
                const auto byte = static_cast<unsigned char>(c);
                if (c == '\\') {
                    out += "\\\\";
                } else if (c == quote) {
                    out += '\\';
                    out += c;
                } else if (c == '\n') {
                    out += "\\n";
                } else if (c == '\r') {
                    out += "\\r";
                } else if (c == '\t') {
                    out += "\\t";
                } else if (byte < 0x20 || byte == 0x7f) {
                    static constexpr char HEX[] = "0123456789abcdef";
                    out += "\\x";
                    out += HEX[byte >> 4];
                    out += HEX[byte & 15];
                } else {
                    out += c;
                }
            }
            out += quote;
            return;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const Json& item : value) {
                if (!first) out += ", ";
                first = false;
                append_printed(out, item, true);
            }
            out += ']';
            return;
        }
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                if (!first) out += ", ";
                first = false;
                append_printed(out, Json(key), true);
                out += ": ";
                append_printed(out, item, true);
            }
            out += '}';
            return;
        }
        case Json::value_t::null:
            out += "None";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "True" : "False";
            return;
        default:
            out += value.dump();
            return;
    }
}

}  // namespace detail

// The printed form of an entry's field: a list as "['a', 'b']", a missing
// field as "[]", a text as itself.
inline std::string printed(const Json& entry, const char* key) {
    if (!entry.is_object() || !entry.contains(key)) return "[]";
    std::string out;
    detail::append_printed(out, entry[key], false);
    return out;
}

// The folded text a search needle is looked for in: name, id, and the
// printed categories and labels, joined with single spaces.
inline std::string search_text(const Json& entry) {
    return fold(name_text(entry) + " " + text_of(json_member(entry, "id")) + " " +
                printed(entry, "categories") + " " + printed(entry, "labels"));
}

// Keyword table: whole folded keys to their heading.
inline const QString* keyword_group(std::string_view key) {
    struct Row {
        std::string_view key;
        const char* group;
    };
    static constexpr std::array<Row, 24> TABLE{{
        {"action", "Action"},
        {"adventure", "Adventure"},
        {"arcade", "Arcade & Retro"},
        {"retro", "Arcade & Retro"},
        {"classic", "Arcade & Retro"},
        {"puzzle", "Puzzle & Strategy"},
        {"strategy", "Puzzle & Strategy"},
        {"simulation", "Simulation"},
        {"simulator", "Simulation"},
        {"racing", "Racing & Sports"},
        {"sports", "Racing & Sports"},
        {"role-playing", "RPG"},
        {"role playing", "RPG"},
        {"rpg", "RPG"},
        {"platformer", "Platformer"},
        {"platform", "Platformer"},
        {"shooter", "Shooter"},
        {"horror", "Horror"},
        {"survival", "Survival"},
        {"sandbox", "Sandbox"},
        {"educational", "Educational"},
        {"casual", "Casual"},
        {"card", "Card & Board"},
        {"board", "Card & Board"},
    }};
    static const std::vector<QString> groups = [] {
        std::vector<QString> out;
        for (const Row& row : TABLE) out.push_back(QString::fromLatin1(row.group));
        return out;
    }();
    for (std::size_t i = 0; i < TABLE.size(); ++i)
        if (TABLE[i].key == key) return &groups[i];
    return nullptr;
}

// Results of the item test of primary_category by (field kind, item text),
// kept while one catalogue is indexed: catalogues repeat their genres.
using CategoryMemo = std::unordered_map<std::string, std::optional<QString>>;

// The genre heading of an entry in the grouped layout.
inline QString primary_category(const Json& entry, CategoryMemo* memo = nullptr) {
    const std::string folded_name = fold(name_text(entry));
    if (json_member(entry, "type") == Json("minecraft") || folded_name.find("minecraft") != std::string::npos)
        return MINECRAFT;
    struct Source {
        const char* key;
        bool free_text;  // a value outside the keyword table still names the heading
    };
    static constexpr Source SOURCES[] = {{"primary_category", true}, {"genre", true},  {"category", true},
                                         {"categories", false},      {"genres", true}, {"labels", false}};
    static constexpr std::string_view NOT_GENRES[] = {"windows", "linux", "macos", "steam",
                                                      "hosted",  "game",  "games"};
    for (const Source& source : SOURCES) {
        const Json& value = json_member(entry, source.key);  // missing: null, which no item test accepts
        auto test = [&](const Json& item) -> std::optional<QString> {
            const QString trimmed = QString::fromStdString(item.get_ref<const std::string&>()).trimmed();
            if (trimmed.isEmpty()) return std::nullopt;
            const std::string key = fold(trimmed.toStdString());
            if (const QString* group = keyword_group(key)) return *group;
            if (source.free_text &&
                std::find(std::begin(NOT_GENRES), std::end(NOT_GENRES), key) == std::end(NOT_GENRES))
                return title_case(trimmed);
            return std::nullopt;
        };
        auto visit = [&](const Json& item) -> std::optional<QString> {
            if (!item.is_string()) return std::nullopt;
            if (!memo) return test(item);
            std::string key = (source.free_text ? "1" : "0") + item.get_ref<const std::string&>();
            auto found = memo->find(key);
            if (found == memo->end()) found = memo->emplace(std::move(key), test(item)).first;
            return found->second;
        };
        if (value.is_array()) {
            for (const Json& item : value)
                if (auto group = visit(item)) return *group;
        } else if (auto group = visit(value)) {
            return *group;
        }
    }
    auto contains_any = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
            return folded_name.find(word) != std::string::npos;
        });
    };
    if (contains_any({"solitaire", "chess", "mahjong", "freecell", "hearts"}))
        return QStringLiteral("Card & Board");
    if (contains_any({"pinball", "pac-man", "galaga", "asteroids", "space invaders"}))
        return QStringLiteral("Arcade & Retro");
    return OTHER_GAMES;
}

// The section test of the name: "minecraft" in the simply lower-cased name.
inline bool lower_contains_minecraft(const std::string& name) {
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string lowered(name);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return lowered.find("minecraft") != std::string::npos;
    }
    return QString::fromStdString(name).toLower().contains(QLatin1String("minecraft"));
}

// What the view keeps about one catalogue entry.
struct EntryFacts {
    bool usable = false;             // the entry is an object
    bool minecraft_section = false;  // shown in the "Minecraft" section
    std::string id;                  // the id as text
    std::string sort_key;            // folded name
    std::string search_text;         // folded searchable text
    QString group;                   // primary_category
    int card_height = -1;            // filled by the view when first needed
};

// The per-entry facts of one catalogue list, with the order by folded name.
// `current` tells whether the list is still the one indexed: a replaced
// list or a replaced entry makes it stale.
class GamesIndex {
  public:
    bool current(const Json& games) const {
        return games.is_array() && storage(games) == storage_ && games.size() == facts.size() &&
               fingerprint(games) == fingerprint_;
    }
    // Cheap test for views that hold entry positions: the same list storage.
    bool same_storage(const Json& games) const {
        return games.is_array() && storage(games) == storage_ && games.size() == facts.size();
    }
    void rebuild(const Json& games) {
        facts.clear();
        by_name.clear();
        storage_ = games.is_array() ? storage(games) : nullptr;
        fingerprint_ = games.is_array() ? fingerprint(games) : 0;
        if (!games.is_array()) return;
        facts.resize(games.size());
        CategoryMemo memo;
        for (std::size_t i = 0; i < games.size(); ++i) {
            const Json& entry = games[i];
            EntryFacts& f = facts[i];
            if (!entry.is_object()) continue;
            f.usable = true;
            f.id = text_of(json_member(entry, "id"));
            const std::string name = name_text(entry);
            f.sort_key = fold(name);
            f.search_text = search_text(entry);
            f.minecraft_section =
                json_member(entry, "type") == Json("minecraft") || lower_contains_minecraft(name);
            f.group = primary_category(entry, &memo);
            by_name.push_back(std::uint32_t(i));
        }
        std::stable_sort(by_name.begin(), by_name.end(), [this](std::uint32_t a, std::uint32_t b) {
            return facts[a].sort_key < facts[b].sort_key;
        });
    }
    std::vector<EntryFacts> facts;
    std::vector<std::uint32_t> by_name;  // usable entries, stable by folded name

  private:
    static const void* storage(const Json& games) { return games.get_ref<const Json::array_t&>().data(); }
    // Which entry objects the list holds: a replaced list or a replaced
    // entry changes it. (Every visit of the section rebuilds the index
    // anyway, so edits made in place between visits are seen too.)
    static std::size_t fingerprint(const Json& games) {
        std::size_t hash = games.size();
        for (const Json& entry : games) {
            const auto value = entry.is_object()
                                   ? reinterpret_cast<std::uintptr_t>(entry.get_ptr<const Json::object_t*>())
                                   : std::uintptr_t(entry.type());
            hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
        }
        return hash;
    }
    const void* storage_ = nullptr;
    std::size_t fingerprint_ = 0;
};

}  // namespace oxle::library_model
