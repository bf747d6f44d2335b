#pragma once
// Every library server operation the client uses, in one place. Paths are
// origin-relative and go through Transport::api (or the file transfers).
// Ids and names are inserted as one percent-encoded path segment, and query
// values are form-encoded, so server-provided text can never change which
// operation a path names.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oxle::endpoints {

// The root of every operation, and the library file download under it: the
// catalogue rules recognise addresses of the member's own server by these.
inline constexpr std::string_view API_ROOT = "/api/v2/";
inline constexpr std::string_view FILES = "/api/v2/files";

// Sign-in. POST {username, password, device} -> {access_token, session_id}.
inline constexpr const char* LOGIN = "/api/v2/login";
// POST as LOGIN plus {invitation}: creates the account and signs it in.
inline constexpr const char* INVITATION_ACCEPT = "/api/v2/invitations/accept";
// GET -> {id, username, role}.
inline constexpr const char* ME = "/api/v2/me";
// POST, no body.
inline constexpr const char* LOGOUT = "/api/v2/logout";
// GET -> [{id, device, revoked, expires}].
inline constexpr const char* SESSIONS = "/api/v2/sessions";
// GET -> {games}.
inline constexpr const char* CATALOG = "/api/v2/catalog";
// GET -> [{id, name, games}].
inline constexpr const char* COLLECTIONS = "/api/v2/collections";
// GET -> [{id, subject, kind, status}]; POST {kind, subject, body, game_id}.
inline constexpr const char* TICKETS = "/api/v2/tickets";
// GET -> [{id, subject, kind, status, user_id}].
inline constexpr const char* ADMIN_TICKETS = "/api/v2/admin/tickets";
// POST {role, expires_hours} -> {invitation}.
inline constexpr const char* ADMIN_INVITATIONS = "/api/v2/admin/invitations";
// GET -> [{id, username, role, enabled}].
inline constexpr const char* ADMIN_USERS = "/api/v2/admin/users";
// GET -> status members.
inline constexpr const char* ADMIN_STATUS = "/api/v2/admin/status";
// GET -> [{id, path, state, offset, size}]; POST {path, size, sha256} -> {id, chunk_bytes}.
inline constexpr const char* ADMIN_UPLOADS = "/api/v2/admin/uploads";

// The id of a new collection in PUT collection(NEW_COLLECTION).
inline constexpr const char* NEW_COLLECTION = "0";

// GET the bytes of a library file (sends Content-Length): the library file
// address, "/api/v2/files?path=" and the form-encoded library path.
std::string files(std::string_view library_path);
// DELETE one session.
std::string session(std::string_view id);
// PUT {name, games} (id NEW_COLLECTION creates), DELETE.
std::string collection(std::string_view id);
// GET -> {id, subject, kind, status, messages}.
std::string ticket(std::string_view id);
// POST {body}.
std::string ticket_replies(std::string_view id);
// PATCH {status}.
std::string admin_ticket(std::string_view id);
// PATCH {enabled}.
std::string admin_user(std::string_view id);
// GET -> up to 200 of [{id, user_id, action, detail}], older than `before` when given.
std::string admin_audit(std::optional<std::string_view> before = std::nullopt);
// GET -> {revision, document}; PUT {revision, document}.
std::string admin_document(std::string_view name);
// GET -> [{id, created, bytes}].
std::string admin_document_backups(std::string_view name);
// POST {revision, backup}.
std::string admin_document_restore(std::string_view name);
// GET -> {files: [{path, directory, bytes}]}.
std::string admin_files(std::string_view prefix);
// GET -> {state, sha256, error, path}; DELETE.
std::string admin_upload(std::string_view id);
// PUT raw bytes -> {offset}.
std::string admin_upload_chunk(std::string_view id, std::uint64_t offset);
// POST, no body.
std::string admin_upload_finish(std::string_view id);

}  // namespace oxle::endpoints
