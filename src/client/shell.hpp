#pragma once
// The shell of a signed-in member: the sidebar with its sections, the header
// with the heading and the queue summary, the content area and the status
// line. Sections are registered by the screens that draw them; a section
// without a registered screen shows its heading over an empty content area.
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <QLabel>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QStringList>

namespace oxle {

class App;

class Shell : public QObject {
    Q_OBJECT
  public:
    // What a screen registers for one section of the sidebar.
    struct Section {
        // Draws the section into the (empty) content area.
        std::function<void(QWidget* content)> show;
        // Runs on every poll while the section shows (optional).
        std::function<void()> tick;
        // F5: fetches the section's data again (optional; without it the
        // section is drawn afresh).
        std::function<void()> refresh;
    };

    explicit Shell(App& app);

    // The sidebar's sections in order, for the signed-in user's role.
    QStringList section_names() const;
    // False for a section that needs the server while offline.
    bool available(const QString& name) const;
    void add_section(const QString& name, Section section);

    // Builds the shell into the frame's body and shows the library.
    void build(QWidget* body);
    // Shows section `name`: heading, highlighted button, fresh content.
    void navigate(const QString& name);
    // The status line's text, when the shell shows.
    void show_status(const QString& text);
    // The queue summary and the showing section's tick; run by every poll.
    void tick();
    // Forgets the sidebar's buttons (the shell is being taken down).
    void forget();
    // F5: the showing section's refresh.
    void refresh();

  private:
    void add_shortcuts(QWidget* owner);
    App& app_;
    std::map<QString, Section> sections_;
    std::vector<std::pair<QString, QPointer<QPushButton>>> nav_buttons_;  // sidebar order
    QPointer<QLabel> heading_;
    QPointer<QLabel> queue_label_;
    QPointer<QLabel> status_label_;
    QPointer<QWidget> content_;
};

}  // namespace oxle
