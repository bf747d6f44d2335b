#pragma once
// Accounts and sign-in sessions, shared by the sign-in operations, the
// administrator operations and the demo seeding.
#include "server.hpp"

#include <cstdint>
#include <string>

namespace oxle::server {

constexpr std::int64_t SESSION_SECONDS = 30LL * 24 * 3600;

struct NewSession {
    std::int64_t id = 0;
    std::string token;  // handed out once, stored only as its SHA-256
    std::int64_t expires = 0;
};

// Lower-cases and trims a typed user name.
std::string normalise_username(const std::string& typed);
// Empty when acceptable, otherwise the sentence that refuses it.
std::string username_problem(const std::string& name);
std::string password_problem(const std::string& password);

// Creates an account (hashing the password); returns its id. The name must be free.
std::int64_t create_user(Context& ctx, const std::string& name, const std::string& password,
                         const std::string& role);
bool user_exists(Context& ctx, const std::string& name);
NewSession open_session(Context& ctx, std::int64_t user_id, const std::string& device);
// A one-use join code for `role`, valid for `hours`; returns the code.
std::string create_invitation(Context& ctx, std::int64_t created_by, const std::string& role,
                              std::int64_t hours);

}  // namespace oxle::server
