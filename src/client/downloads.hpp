#pragma once
// The downloads view over the job queue: one row per job of this run, in the
// order queued, with pause, cancel, the job's detail and a way to the speed
// limit.
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace oxle {

class App;
class Job;

class DownloadsView : public QObject {
    Q_OBJECT
  public:
    // Registers the "Downloads" section with the shell.
    explicit DownloadsView(App& app);

    // Builds the view into the shell's content area.
    void show(QWidget* content);
    // Brings the table ("job_table") up to the queue's jobs; run on every
    // poll while the view shows.
    void update_job_rows();
    // The job of the selected row, or null.
    Job* selected_job() const;
    void pause_selected();
    void cancel_selected();
    void job_details();

  private:
    // The job buttons follow the selection; the empty-state line the rows.
    void update_controls();
    App& app_;
    QPointer<QWidget> job_table_;
    QPointer<QWidget> empty_line_;
    QPointer<QWidget> pause_button_;
    QPointer<QWidget> cancel_button_;
    QPointer<QWidget> details_button_;
};

}  // namespace oxle
