#pragma once
// The game details window and the game actions it offers: queue an
// installation or an update, play (with the Minecraft player name), add or
// remove a favourite, uninstall keeping a backup, open the folder, and the
// package changelog window.
#include <filesystem>
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QWidget>

#include "state/json.hpp"

class QVBoxLayout;

namespace oxle {

class App;

class DetailsWindow : public QObject {
    Q_OBJECT
  public:
    explicit DetailsWindow(App& app);

    // Opens a new details window ("details_window") for the entry.
    void open(const Json& game);
    // Opens the changelog window ("changelog_window") of the entry.
    void changelog_dialog(const Json& game);

    // The game actions. `window` is the details window that asked, closed
    // once the action is done.
    void queue_game(const Json& game, QWidget* window = nullptr);
    void play_game(const Json& game, QWidget* window = nullptr);
    void toggle_favourite(const Json& game, QWidget* window = nullptr);
    void remove_game(const Json& game, QWidget* window);

    // Windows of other screens that the details window links to. Each is a
    // switch: its button ("Add to / remove from collection", "Tutorial
    // worlds", "Report a problem") appears only once the screen that owns
    // the window sets the hook.
    std::function<void(const Json& game)> details_collection_picker;
    std::function<void(const Json& game)> details_tutorial_worlds;
    std::function<void(const Json& game)> details_report_problem;
    // "Check files", for installed hosted games; `window` is the details window.
    std::function<void(const Json& game, QWidget* window)> details_check_files;

    // The line under the install folder: the space the build needs, when the
    // catalogue gives its "download_bytes" and "installed_bytes", and the
    // space free on the drive that would hold `folder`. The download goes to
    // `temp` first, so each drive is checked for what goes there (both sizes
    // on one drive when they share it); `fits` is false when a drive lacks
    // room, and `shortage` then says which, for the question asked before
    // queueing anyway (the catalogue's sizes may be wrong). Nothing when free
    // space is unknown.
    struct Space {
        QString text;
        bool fits = true;
        QString shortage;
    };
    static std::optional<Space> space_needed(const std::filesystem::path& folder,
                                             const std::filesystem::path& temp, const Json& build);

  private:
    // What the window shows of one entry, worked out before any widget.
    struct Facts;
    // Title, type and version line, the Mac note, description and folder.
    void add_texts(QWidget* content, QVBoxLayout* column, const Json& game, const Facts& facts);
    // The Play and Queue buttons, and below them the other actions and the
    // links to other windows.
    void add_actions(QWidget* content, QVBoxLayout* column, const Json& game, const Facts& facts,
                     QPointer<QWidget> self);
    void add_links(QWidget* content, QVBoxLayout* column, const Json& game, const Facts& facts,
                   QPointer<QWidget> self);

    App& app_;
};

}  // namespace oxle
