// The downloads view over the job queue: one row per job of this run, in the
// order queued, with pause, cancel, the job's detail and a way to the speed
// limit.
#include <algorithm>
#include <array>

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/downloads.hpp"

#include "client/dialogs.hpp"
#include "client/keyboard.hpp"
#include "client/main.hpp"
#include "client/shell.hpp"
#include "jobs/jobs.hpp"

namespace oxle {

namespace {

// Kept in column 0 of a row: the job's index in the queue, which selected_job() reads back.
constexpr int ROW_ID = Qt::UserRole;
constexpr int ROW_FRACTION = Qt::UserRole + 1;  // of the progress cell: 0 to 1, or none
constexpr int PROGRESS_COLUMN = 2;

struct Column {
    const char* heading;
    int width;
};
// The order is shared with row_values() and PROGRESS_COLUMN, and the loops over four columns rely
// on the length. A moved or added column has to change in all of them.
constexpr Column COLUMNS[] = {{"Job", 290}, {"State", 130}, {"Progress", 190}, {"Speed", 120}};

// The four cells of one job, as the table shows them.
std::array<QString, 4> row_values(const JobSnapshot& job) {
    QString progress = QString::fromStdString(human(static_cast<double>(job.downloaded)));
    // A total of 0 means the size is not known, so the cell then shows only the amount transferred
    // so far.
    if (job.total != 0)
        progress += QStringLiteral(" / ") + QString::fromStdString(human(static_cast<double>(job.total)));
    // Only a job that is transferring has a speed to show; in other states, paused or finished for
    // instance, the cell holds a dash.
    const bool moving = job.state == PHASE_DOWNLOADING || job.state == PHASE_UPLOADING;
    const QString speed =
        moving ? QString::fromStdString(human(job.speed)) + QStringLiteral("/s") : QStringLiteral("—");
    return {QString::fromStdString(job.title), QString::fromStdString(job.state), progress, speed};
}

// The progress cell: a bar behind its text, SIDE with GREEN for the part
// done; the text is TEXT over the trough and SIDE over the bar, so it reads
// on both.
class ProgressDelegate final : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Paints in layers: the cell's normal background, the trough, the filled part, then the same
    // text twice under different clips.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const QVariant fraction = index.data(ROW_FRACTION);
        // progress_fraction() gives an invalid value while the total is unknown; such a cell is
        // drawn as ordinary text without a bar.
        if (!fraction.isValid()) {
            QStyledItemDelegate::paint(painter, option, index);
            return;
        }
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        // Must follow initStyleOption(), which fills in the text from the index. Left in place,
        // the style would draw it a second time beneath the bar.
        plain.text.clear();
        // The cell's background (the selection) without its text.
        const QWidget* view = plain.widget;
        (view ? view->style() : QApplication::style())
            ->drawControl(QStyle::CE_ItemViewItem, &plain, painter, view);
        // Insets of 4 pixels left, 8 right and 6 above and below: a cell 190 wide gets a bar 178
        // wide.
        const QRect bar = option.rect.adjusted(4, 6, -8, -6);
        // The clamp keeps the fill inside the trough when more bytes arrive than were declared.
        // With a bar of 178, a fraction of 0.5 fills 89 pixels and 1.3 fills 178.
        const int done = int(bar.width() * std::clamp(fraction.toDouble(), 0.0, 1.0));
        const QRect filled(bar.left(), bar.top(), done, bar.height());
        const QString text = index.data(Qt::DisplayRole).toString();
        const QRect text_rect = bar.adjusted(8, 0, -4, 0);
        // The view uses this painter for other cells too, so font, pen and clip have to be put
        // back at the end.
        painter->save();
        painter->fillRect(bar, QColor(QLatin1String(SIDE)));
        painter->fillRect(filled, QColor(QLatin1String(GREEN)));
        painter->setFont(option.font);
        painter->setClipRect(bar);
        painter->setPen(QColor(QLatin1String(TEXT)));
        painter->drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft, text);
        // This clip replaces the previous one. The text is drawn again at the same place in the
        // other colour, so only the letters over the filled part change, even in the middle of a
        // letter.
        painter->setClipRect(filled);
        painter->setPen(QColor(QLatin1String(SIDE)));
        painter->drawText(text_rect, Qt::AlignVCenter | Qt::AlignLeft, text);
        painter->restore();
    }
};

// How far a job is: its bytes of the declared total, all of it once complete,
// none (no bar) while nothing says how much is to come.
QVariant progress_fraction(const JobSnapshot& job) {
    // Tested before the total, so a complete job whose size was never declared still gets a full
    // bar.
    if (job.state == "complete") return 1.0;
    // Also guards the division below. With a total of 200 and 50 bytes done the result is 0.25.
    if (job.total == 0) return {};
    return static_cast<double>(job.downloaded) / static_cast<double>(job.total);
}

}  // namespace

// The first callback builds the view and the other two refresh it. All of them capture this, so
// the view must live as long as the shell may call them. The table pointer turns null when the
// table is destroyed, which makes a refresh do nothing while the section is not built.
DownloadsView::DownloadsView(App& app) : app_(app) {
    app.shell_view().add_section(QStringLiteral("Downloads"), {[this](QWidget* area) { show(area); },
                                                               [this] {
                                                                   if (job_table_) update_job_rows();
                                                               },
                                                               [this] {
                                                                   if (job_table_) update_job_rows();
                                                               }});
}

// Builds everything as children of the given area, so the widgets are destroyed along with it. The
// members are QPointers that are pointed at the new widgets on each call; selection and rows start
// afresh from the queue.
void DownloadsView::show(QWidget* area) {
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* note = App::label(
        area, QStringLiteral("One job at a time · games, prerequisites and Java share your speed limit."), 10,
        MUTED);
    note->setObjectName(QStringLiteral("downloads_note"));
    column->addWidget(note, 0, Qt::AlignLeft);
    column->addSpacing(14);

    QStringList headings;
    for (const Column& c : COLUMNS) headings << QLatin1String(c.heading);
    auto* table = App::table(area, QStringLiteral("job_table"), headings);
    table->header()->setMinimumSectionSize(70);
    for (int i = 0; i < 4; ++i) table->setColumnWidth(i, COLUMNS[i].width);
    // The table does not take ownership of a column delegate; passing the table as parent is what
    // frees it.
    table->setItemDelegateForColumn(PROGRESS_COLUMN, new ProgressDelegate(table));
    keyboard::name(table, QStringLiteral("Downloads"));
    column->addWidget(table, 1);
    job_table_ = table;
    // Selecting or clearing a row takes effect on the buttons at once, without waiting for the
    // next refresh.
    connect(table, &QTreeWidget::itemSelectionChanged, this, [this] { update_controls(); });

    auto* empty = App::label(
        area, QStringLiteral("Nothing queued yet. Installs, updates and launches show here."), 10, MUTED);
    empty->setObjectName(QStringLiteral("downloads_empty"));
    column->addSpacing(10);
    column->addWidget(empty, 0, Qt::AlignLeft);
    empty_line_ = empty;

    column->addSpacing(14);
    auto* controls = new QFrame(area);
    controls->setObjectName(QStringLiteral("downloads_controls"));
    // The id selector limits the background to this frame; a bare rule would be inherited by the
    // buttons inside it.
    controls->setStyleSheet(QStringLiteral("#downloads_controls { background: %1; }").arg(BG));
    auto* row = new QHBoxLayout(controls);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto* pause = app_.button(controls, QStringLiteral("Pause / resume"), [this] { pause_selected(); });
    pause->setObjectName(QStringLiteral("downloads_pause"));
    auto* cancel = app_.button(controls, QStringLiteral("Cancel job"), [this] { cancel_selected(); });
    cancel->setObjectName(QStringLiteral("downloads_cancel"));
    auto* details = app_.button(controls, QStringLiteral("Job details"), [this] { job_details(); });
    details->setObjectName(QStringLiteral("downloads_details"));
    // Not kept in a member like the other three, because it works without a selected job and stays
    // enabled.
    auto* limit = app_.button(controls, QStringLiteral("Speed limit"),
                              [this] { app_.navigate(QStringLiteral("Settings")); });
    limit->setObjectName(QStringLiteral("downloads_speed_limit"));
    row->addWidget(pause);
    row->addSpacing(8);
    row->addWidget(cancel);
    row->addSpacing(8);
    row->addWidget(details);
    row->addStretch(1);
    row->addWidget(limit);
    column->addWidget(controls);
    pause_button_ = pause;
    cancel_button_ = cancel;
    details_button_ = details;

    // Comes after the pointers are stored, since it ends in update_controls(), which sets the
    // buttons and the empty line for the first time. It also fills the table before the first
    // poll.
    update_job_rows();
}

// Safe to run before show() or after the area is gone: the table and each widget are checked for
// null before use.
void DownloadsView::update_controls() {
    auto* table = qobject_cast<QTreeWidget*>(job_table_.data());
    if (!table) return;
    const bool chosen = !table->selectedItems().isEmpty();
    for (const QPointer<QWidget>& button : {pause_button_, cancel_button_, details_button_})
        if (button) button->setEnabled(chosen);
    if (empty_line_) empty_line_->setVisible(table->topLevelItemCount() == 0);
}

// Brings existing rows up to date and appends the missing ones: with 3 rows and 5 jobs, rows 0 to
// 2 are refreshed and rows 3 and 4 are added. Rows are not removed or sorted, because the stored
// index has to match the position in the queue.
void DownloadsView::update_job_rows() {
    auto* table = qobject_cast<QTreeWidget*>(job_table_.data());
    if (!table) return;
    // The loop works on one list taken here; a job queued meanwhile gets its row at the next
    // refresh.
    const std::vector<JobSnapshot> snapshots = app_.jobs->snapshots();
    for (std::size_t i = 0; i < snapshots.size(); ++i) {
        const auto values = row_values(snapshots[i]);
        // Rows are only ever appended: row i names job i for the whole run,
        // which is what keeps the selection on its job across refreshes.
        QTreeWidgetItem* item = nullptr;
        if (i < static_cast<std::size_t>(table->topLevelItemCount())) {
            item = table->topLevelItem(static_cast<int>(i));
        } else {
            item = new QTreeWidgetItem();
            item->setData(0, ROW_ID, QVariant::fromValue<qulonglong>(i));
            item->setSizeHint(0, QSize(0, ROW_HEIGHT));
            table->addTopLevelItem(item);
        }
        // Only cells whose text differs are written, so a poll that brings nothing new leaves the
        // row untouched.
        for (int c = 0; c < 4; ++c)
            if (item->text(c) != values[c]) item->setText(c, values[c]);
        const QVariant fraction = progress_fraction(snapshots[i]);
        // Two invalid values compare equal, so a job of unknown size is not rewritten on every
        // poll.
        if (item->data(PROGRESS_COLUMN, ROW_FRACTION) != fraction)
            item->setData(PROGRESS_COLUMN, ROW_FRACTION, fraction);
    }
    // New rows do not have to change the selection, so the empty line would stay visible if this
    // waited for the selection signal.
    update_controls();
}

// Goes from the selected row to its stored index and from there to the queue. Returns null without
// a table, a selection or a readable index; the caller does not own the result.
Job* DownloadsView::selected_job() const {
    auto* table = qobject_cast<QTreeWidget*>(job_table_.data());
    if (!table) return nullptr;
    const QList<QTreeWidgetItem*> selected = table->selectedItems();
    if (selected.isEmpty()) return nullptr;
    bool ok = false;
    const qulonglong id = selected.first()->data(0, ROW_ID).toULongLong(&ok);
    if (!ok) return nullptr;
    // The queue keeps every job of the run, so the pointer stays valid.
    return app_.jobs->at(static_cast<std::size_t>(id)).get();
}

void DownloadsView::pause_selected() {
    if (Job* job = selected_job()) job->toggle_pause();
    // Refreshed straight away so that the new state shows before the next poll.
    update_job_rows();
}

void DownloadsView::cancel_selected() {
    Job* job = selected_job();
    // A finished job stays as it ended, and no selection is simply ignored.
    if (!job || job->finished()) return;
    // A job that has not started ends here and now; a running one at its next checkpoint.
    job->cancel();
    update_job_rows();
}

void DownloadsView::job_details() {
    Job* job = selected_job();
    if (!job) return;
    // Copied before the box opens: the job may go on while the member reads, but state and detail
    // in the box stay from the same moment.
    const JobSnapshot snapshot = job->snapshot();
    const QString detail = snapshot.detail.empty() ? QStringLiteral("No error reported.")
                                                   : QString::fromStdString(snapshot.detail);
    dialogs::show_info(
        app_.root, QString::fromStdString(snapshot.title),
        QString::fromStdString(snapshot.state) + QStringLiteral("\n\n") + detail +
            QStringLiteral("\n\nA cancelled/failed download restarts from the beginning when queued again."));
}

}  // namespace oxle
