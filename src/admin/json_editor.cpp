// The JSON document editor and the backups window.
#include "admin/admin_tools.hpp"

namespace oxle {

void AdminTools::json_editor(const std::string&) {}

void AdminTools::backups(const std::string&) {}

}  // namespace oxle
