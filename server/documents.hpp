#pragma once
// Server documents ("catalog", "dependencies", "runtimes"): JSON kept in the
// database with a revision that grows by one at every write.
#include "http.hpp"

#include <optional>

namespace oxle::server {

struct Document {
    std::int64_t revision = 0;
    std::string body;  // JSON text
};

std::optional<Document> load_document(Context& ctx, const std::string& name);
// Writes a new revision and returns it.
std::int64_t store_document(Context& ctx, const std::string& name, const json& value);
// At start-up: the members' manifest files made equal to the committed
// revisions (a crash may have left either first), an operator's manifest
// found without a stored one taken as revision 1, and the temporary files of
// interrupted writes removed.
void reconcile_manifests(Context& ctx);

}  // namespace oxle::server
