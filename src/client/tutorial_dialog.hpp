#pragma once
// The tutorial worlds dialog: choose one of a Minecraft installation's
// tutorial templates and a world name, and queue a fresh copy of it.
#include <QObject>

#include "state/json.hpp"

namespace oxle {

class App;

class TutorialDialog : public QObject {
    Q_OBJECT
  public:
    // Switches on the details window's "Tutorial worlds" button.
    explicit TutorialDialog(App& app);

    // Opens the dialog ("tutorial_window") for a catalogue entry, or shows
    // why it cannot open.
    void open(const Json& game);

  private:
    App& app_;
};

}  // namespace oxle
