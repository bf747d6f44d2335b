#pragma once
// The server files window: one library folder at a time, its paths to copy
// into the catalogue, and the start of a verified upload.
#include <memory>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>

#include "state/json.hpp"

class QComboBox;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace oxle {

class AdminTools;

// The library folders the prefix box offers, in order.
extern const char* const LIBRARY_PREFIXES[8];

class FilesWindow : public QObject {
  public:
    // Builds the window and lists its first folder; the object belongs to
    // the window and goes with it.
    explicit FilesWindow(std::shared_ptr<AdminTools> tools);

    QWidget* window() const { return window_; }

    // Lists the folder named in the prefix box, replacing every row.
    void browse();
    // Puts the selected item's path on the clipboard.
    void copy_selected();
    // Chooses a local file and a target, queues the upload and shows it in
    // the Downloads section.
    void upload();

  private:
    void show_listing(const Json& listing);
    void open_item(QTreeWidgetItem* row);

    std::shared_ptr<AdminTools> tools_;
    QPointer<QWidget> window_;
    QPointer<QComboBox> prefix_;
    QPointer<QTreeWidget> table_;
    // The listed items by row position.
    std::vector<Json> items_;
};

}  // namespace oxle
