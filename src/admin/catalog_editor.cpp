// The catalogue editor and the game form.
#include "admin/admin_tools.hpp"

namespace oxle {

void AdminTools::catalog() {}

void AdminTools::catalog_window(const Json&) {}

void AdminTools::game_form(const Json&, std::function<void(Json)>) {}

}  // namespace oxle
