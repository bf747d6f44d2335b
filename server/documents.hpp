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

}  // namespace oxle::server
