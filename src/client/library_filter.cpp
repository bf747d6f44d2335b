// Which catalogue entries the library view shows, and in which order: the
// section, the search and the filter applied to the frame's games.
#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_set>

#include "client/library_model.hpp"
#include "client/library_view.hpp"
#include "client/main.hpp"
#include "client/offline.hpp"
#include "install/library.hpp"
#include "state/state.hpp"

namespace oxle {

// Narrows the catalogue to the entries that pass the section, offline, search and filter checks
// together, in the index's name order unless the recent filter sorts them by time. The result
// points into app_.games, so it holds only while that array stays unchanged.
std::vector<const Json*> LibraryView::filtered_games() const {
    if (!index_) index_ = std::make_shared<library_model::GamesIndex>();
    library_model::GamesIndex& index = *index_;
    const Json& games = app_.games;
    const Json& collections = app_.collections;
    State* state = app_.state.get();
    // Must come before the loop: facts and games are read by the same position, so an index built
    // from another array would pair the wrong entries.
    if (!index.current(games)) index.rebuild(games);
    std::vector<const Json*> out;
    if (!games.is_array()) return out;

    // A search of only spaces trims to an empty needle, which skips the text check below.
    const std::string needle = library_model::fold(search_.trimmed().toStdString());
    const Json* collection = nullptr;
    if (filter_.startsWith(library_model::COLLECTION_PREFIX) && collections.is_array()) {
        for (const Json& candidate : collections) {
            // The first collection with a matching name wins when two share one.
            if (library_model::COLLECTION_PREFIX + library_model::collection_name(candidate) == filter_) {
                collection = &candidate;
                break;
            }
        }
    }
    const bool installed_only = filter_ == QLatin1String("Installed");
    const bool favourites_only = filter_ == QLatin1String("Favourites");
    const bool recent_only = filter_ == QLatin1String("Recently played");
    const bool minecraft = app_.view == QLatin1String("Minecraft");

    std::unordered_set<std::string> members;
    auto add_ids = [&members](const Json& list) {
        if (!list.is_array()) return;
        for (const Json& id : list) members.insert(text_of(id));
    };
    std::map<std::string, std::string> last_played;
    std::unordered_set<std::string> recorded;  // ids with an installed record: only these can be installed
    if (favourites_only || recent_only || installed_only) {
        // Ids and times are copied out here, so the loop over the games reads the copies after the
        // lock is released.
        std::lock_guard guard(state->lock);  // the job worker writes these documents
        if (installed_only) {
            const Json& records = json_member(state->installed, "games");
            if (records.is_object())
                for (const auto& [id, record] : records.items()) recorded.insert(id);
        }
        if (favourites_only) add_ids(json_member(state->favourites, "games"));
        if (recent_only) {
            const Json& recent = json_member(state->recent, "games");
            if (recent.is_object())
                for (const auto& [id, record] : recent.items())
                    last_played.emplace(id, text_of(json_member(record, "last_played")));
        }
    }
    if (collection) add_ids(json_member(*collection, "games"));

    for (const std::uint32_t i : index.by_name) {
        const library_model::EntryFacts& facts = index.facts[i];
        const Json& game = games[i];
        if (minecraft && !facts.minecraft_section) continue;
        if (app_.offline && !offline::listed(app_, game)) continue;
        if (!needle.empty() && facts.search_text.find(needle) == std::string::npos) continue;
        // The id lookup comes first, so the library is asked only about games that have a record.
        if (installed_only && !(recorded.count(facts.id) && app_.library && app_.library->installed(game)))
            continue;
        if (favourites_only && !members.count(facts.id)) continue;
        if (recent_only && !last_played.count(facts.id)) continue;
        if (collection && !members.count(facts.id)) continue;
        out.push_back(&game);
    }
    if (recent_only) {
        // Newest first; the catalogue order decides between equal times.
        std::vector<std::pair<const std::string*, const Json*>> keyed;
        // Undoes the name order: matches at positions 5, 2, 7 become 2, 5, 7, and the stable sort
        // keeps 2 before 5 if their times are equal.
        std::sort(out.begin(), out.end());  // pointers into one array: catalogue order
        for (const Json* game : out)
            keyed.emplace_back(&last_played[text_of(json_member(*game, "id"))], game);
        // Times are compared as text, so newest first relies on later times also being greater
        // strings. The pointers into last_played stay good because a map never moves its elements.
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const auto& a, const auto& b) { return *a.first > *b.first; });
        for (std::size_t i = 0; i < keyed.size(); ++i) out[i] = keyed[i].second;
    }
    return out;
}

}  // namespace oxle
