/*
 * Builds request paths for operations that take an id, a name or a query value, as strings to be
 * put after the server's origin. Ids and names pass through under(), which places them as one
 * encoded segment between a fixed base and an optional tail, while query values pass through
 * form_encode. The functions keep no state and send nothing themselves.
 */
#include "transport/endpoints.hpp"

#include "transport/url.hpp"

namespace oxle::endpoints {
namespace {

// For example, base "/api/v2/tickets", segment "7" and tail "/replies" give
// "/api/v2/tickets/7/replies".
std::string under(std::string_view base, std::string_view segment, std::string_view tail = {}) {
    std::string out(base);
    out += '/';
    // "." and ".." would be read as a step within the path.
    out += segment == "." ? "%2E" : segment == ".." ? "%2E%2E" : encode_path_segment(segment);
    // The tail goes in unencoded so that its slash and question mark keep their meaning. It must
    // therefore be fixed text or, as for the chunk offset, decimal digits.
    out += tail;
    return out;
}

constexpr std::string_view DOCUMENTS = "/api/v2/admin/documents";

}  // namespace

std::string files(std::string_view library_path) {
    return "/api/v2/files?path=" + form_encode(library_path);
}

std::string session(std::string_view id) {
    return under(SESSIONS, id);
}

std::string collection(std::string_view id) {
    return under(COLLECTIONS, id);
}

std::string ticket(std::string_view id) {
    return under(TICKETS, id);
}

std::string ticket_replies(std::string_view id) {
    return under(TICKETS, id, "/replies");
}

std::string admin_ticket(std::string_view id) {
    return under(ADMIN_TICKETS, id);
}

std::string admin_user(std::string_view id) {
    return under(ADMIN_USERS, id);
}

std::string admin_audit(std::optional<std::string_view> before) {
    std::string out = "/api/v2/admin/audit";
    // An absent value leaves the query out entirely, while a present but empty one still sends
    // "?before=".
    if (before) out += "?before=" + form_encode(*before);
    return out;
}

std::string admin_document(std::string_view name) {
    return under(DOCUMENTS, name);
}

std::string admin_document_backups(std::string_view name) {
    return under(DOCUMENTS, name, "/backups");
}

std::string admin_document_restore(std::string_view name) {
    return under(DOCUMENTS, name, "/restore");
}

std::string admin_files(std::string_view prefix) {
    return "/api/v2/admin/files?prefix=" + form_encode(prefix);
}

std::string admin_upload(std::string_view id) {
    return under(ADMIN_UPLOADS, id);
}

std::string admin_upload_chunk(std::string_view id, std::uint64_t offset) {
    return under(ADMIN_UPLOADS, id, "/chunk?offset=" + std::to_string(offset));
}

std::string admin_upload_finish(std::string_view id) {
    return under(ADMIN_UPLOADS, id, "/finish");
}

}  // namespace oxle::endpoints
