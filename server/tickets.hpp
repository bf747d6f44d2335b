#pragma once
// Tickets: what other areas need besides the operations.
#include "server.hpp"

#include <cstdint>
#include <string>

namespace oxle::server {

// Tickets that are neither resolved nor declined.
std::int64_t open_ticket_count(Context& ctx);
// A ticket with its first message written by `user_id`, for the demo.
std::int64_t seed_ticket(Context& ctx, std::int64_t user_id, const std::string& kind,
                         const std::string& subject, const std::string& body, const std::string& game_id);

}  // namespace oxle::server
