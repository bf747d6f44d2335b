// The game details window and the game actions.
#include "client/main.hpp"

namespace oxle {

void App::game_details(const Json&) {}
void App::changelog_dialog(const Json&) {}
void App::queue_game(const Json&, QWidget*) {}
void App::play_game(const Json&, QWidget*) {}
void App::toggle_favourite(const Json&, QWidget*) {}
void App::remove_game(const Json&, QWidget*) {}

}  // namespace oxle
