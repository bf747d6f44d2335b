// The library view: search, filter, grouped and paged layouts, cards.
#include "client/main.hpp"

namespace oxle {

void App::show_library(QWidget*) {}
std::vector<const Json*> App::filtered_games() const { return {}; }
QString App::primary_category(const Json&) { return QStringLiteral("Other Games"); }
void App::render_games(bool) {}
void App::render_grouped_games(const std::vector<const Json*>&, int) {}
void App::toggle_library_layout() {}
void App::resize_library_grid(int) {}
bool App::scroll_library(QObject*, QEvent*) { return false; }
void App::turn_page(int) {}
QWidget* App::game_card(const Json&, int, int, QWidget*) { return nullptr; }
void App::refresh_catalog() {}

}  // namespace oxle
