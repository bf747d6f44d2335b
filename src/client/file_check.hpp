#pragma once
// "Check files" of the details window: queues a job that compares an
// installation with the record of the files it extracted, and shows the
// result in a box that offers "Repair" (the update of the same build, which
// keeps the usual backup) when files are missing or changed.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "state/json.hpp"

namespace oxle {

class App;
struct CheckResult;

class FileCheck : public QObject {
    Q_OBJECT
  public:
    // Switches on the details window's "Check files" button.
    explicit FileCheck(App& app);

    // Queues the check of `game` (job "check:" and the id, titled "Check
    // files · " and the name), closes `window` and shows the Downloads; an
    // installation without a record only gets the box that says why.
    void check(const Json& game, QWidget* window = nullptr);

  private:
    App& app_;
};

// The result box of a finished check, over the main window; "Repair" queues
// the update of `game`.
void show_check_result(App& app, const Json& game, const CheckResult& result);

}  // namespace oxle
