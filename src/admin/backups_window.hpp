#pragma once
// The backups of one administered document, newest first as the server
// lists them, and the restore of the selected one.
#include <cstdint>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>
#include <QString>

#include "state/json.hpp"

class QTreeWidget;
class QWidget;

namespace oxle {

class AdminTools;

// Seconds since the epoch as local time, "%Y-%m-%d %H:%M:%S".
QString local_time_text(std::int64_t seconds);

class BackupsWindow : public QObject {
  public:
    // Builds the window for the server's list of backup items; the object
    // belongs to that window and goes with it.
    BackupsWindow(std::shared_ptr<AdminTools> tools, std::string name, const Json& backups);

    QWidget* window() const { return window_; }

    // Asks, then restores the selected backup over the current revision
    // (fetched afresh). Without a selection nothing happens.
    void restore_selected();

  private:
    std::shared_ptr<AdminTools> tools_;
    std::string name_;
    QPointer<QWidget> window_;
    QPointer<QTreeWidget> table_;
};

}  // namespace oxle
