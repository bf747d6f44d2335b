// The server status window.
#include "admin/admin_tools.hpp"

namespace oxle {

void AdminTools::status() {}

}  // namespace oxle
