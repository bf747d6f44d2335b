#pragma once
// The JSON editor of one administered document ("catalog", "dependencies"
// or "runtimes"): the whole document as indented JSON text, published with
// the revision it was loaded with, or exported as a draft file.
#include <memory>
#include <string>

#include <QFont>
#include <QObject>
#include <QPointer>
#include <QString>

#include "state/json.hpp"

class QWidget;

namespace oxle {

class AdminTools;
class LargeTextEdit;

// A document record made ready for the editor, on any thread: `record`
// keeps only the "revision" publishing needs, `text` is the "document"
// written as the editor shows it.
struct EditorDocument {
    Json record;
    std::string text;
};
EditorDocument editor_document(const Json& record);

// "catalog" → "Catalog": how a document is named in titles and messages.
QString display_name(const std::string& name);

// The editor's font: "Consolas" size 11 where that family is installed,
// otherwise the system's fixed-width family at the same size.
QFont editor_font();

class JsonEditor : public QObject {
  public:
    // Builds the window for a loaded document; the editor belongs to that
    // window and goes with it.
    JsonEditor(std::shared_ptr<AdminTools> tools, std::string name, EditorDocument loaded);

    QWidget* window() const { return window_; }
    const Json& record() const { return record_; }

    // Parses the text, asks, and publishes it under the record's revision.
    void publish();
    // Writes the text as it stands to a file the administrator chooses.
    void export_draft();

  private:
    void build(std::string text);

    std::shared_ptr<AdminTools> tools_;
    std::string name_;
    Json record_;
    QPointer<QWidget> window_;
    QPointer<LargeTextEdit> text_;
    // A hash of the text as loaded or last published: the window asks
    // before closing over other text.
    std::size_t kept_hash_ = 0;
};

}  // namespace oxle
