#pragma once
// First-start content: the named administrator and the demo library.
#include "http.hpp"

#include <ostream>

namespace oxle::server {

// Creates administrator `name` unless it exists, with the password from
// OXLE_ADMIN_PASSWORD or a generated one printed once on `out`.
void ensure_admin(Context& ctx, const std::string& name, std::ostream& out);

// Seeds the demo library into a data folder that holds no accounts and no
// documents yet: accounts (printed and written to demo-accounts.txt, mode
// 0600), a join code, the catalogue with generated packages and covers, and
// one collection. Does nothing but say so when the folder is already in use.
void seed_demo(Context& ctx, std::ostream& out);

// The demo games' packages and the catalogue that describes them.
json demo_catalog(Context& ctx);
// The prerequisite and runtime manifests ("api/dependencies.json",
// "api/runtimes.json") with their packages, also kept as server documents.
void publish_manifests(Context& ctx);
// A Minecraft entry whose instance runs on the demo runtime.
json demo_minecraft_entry(Context& ctx);
constexpr const char* DEMO_SECOND_MEMBER = "explorer";
// A second member, tickets from both members with replies and statuses, and
// more than a page of recent audit events; returns the second member's password.
std::string seed_demo_conversations(Context& ctx, std::int64_t member, std::int64_t admin,
                                    const std::string& admin_name);
// Wide, tall and oversized covers for some of `games`.
void add_odd_covers(Context& ctx, json& games);

}  // namespace oxle::server
