// The server files window, uploads and pending uploads.
#include "admin/admin_tools.hpp"

namespace oxle {

void AdminTools::files() {}

void AdminTools::upload_result(const Json&) {}

void AdminTools::pending_uploads() {}

}  // namespace oxle
