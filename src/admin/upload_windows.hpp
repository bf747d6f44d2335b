#pragma once
// The windows around uploads: the verified result with its path and hash to
// copy, and the administrator's pending uploads with their discard.
#include <memory>

#include <QObject>
#include <QPointer>

#include "state/json.hpp"

class QTreeWidget;
class QWidget;

namespace oxle {

class AdminTools;

class UploadResultWindow : public QObject {
  public:
    // Builds the window for an upload status record ("path", "sha256").
    UploadResultWindow(std::shared_ptr<AdminTools> tools, const Json& result);
    QWidget* window() const { return window_; }

  private:
    std::shared_ptr<AdminTools> tools_;
    QPointer<QWidget> window_;
};

class PendingUploadsWindow : public QObject {
  public:
    // Builds the window for the server's list of pending uploads; `total`
    // is the server's whole count when it sent only the newest.
    PendingUploadsWindow(std::shared_ptr<AdminTools> tools, const Json& uploads, const Json& total = Json());
    QWidget* window() const { return window_; }

    // Asks, then discards the selected upload on the server and shows the
    // list afresh. Without a selection nothing happens.
    void discard_selected();

  private:
    std::shared_ptr<AdminTools> tools_;
    QPointer<QWidget> window_;
    QPointer<QTreeWidget> table_;
};

}  // namespace oxle
