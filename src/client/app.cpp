// Start-up of the controller, the window frame, the widget makers, the poll
// loop and the error paths every screen shares.
#include <cxxabi.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <typeinfo>

#include <QApplication>
#include <QCloseEvent>
#include <QHeaderView>
#include <QIcon>
#include <QImageReader>
#include <QLayout>
#include <QMainWindow>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "client/covers.hpp"
#include "client/desktop_qt.hpp"
#include "client/details.hpp"
#include "client/dialogs.hpp"
#include "client/downloads.hpp"
#include "client/keyboard.hpp"
#include "client/library_link.hpp"
#include "client/library_view.hpp"
#include "client/main.hpp"
#include "client/native_path.hpp"
#include "client/pending_sessions.hpp"
#include "client/reply_memory.hpp"
#include "client/shell.hpp"
#include "client/signin.hpp"
#include "client/tray.hpp"
#include "jobs/jobs.hpp"
#include "state/state.hpp"
#include "transport/transport.hpp"

namespace oxle {

namespace fs = std::filesystem;

std::string human(double value) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string failure_kind(const std::exception_ptr& failure) {
    const std::type_info* type = nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        type = &typeid(e);
    } catch (...) {
        return "unknown";
    }
    int status = 0;
    char* demangled = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type->name();
    std::free(demangled);
    // Only the class's own name: never a template argument or namespace.
    if (auto angle = name.find('<'); angle != std::string::npos) name.erase(angle);
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

namespace {

// The download speed limit of the settings, in bytes per second. A limit that
// is not a whole number stops the start.
std::uint64_t stored_limit_bps(const Json& settings) {
    const Json limit = settings.contains("limit_kib") ? settings["limit_kib"] : Json(0);
    double kib = 0;
    if (limit.is_number_integer()) {
        kib = limit.get<double>();
    } else if (limit.is_number_float() && std::floor(limit.get<double>()) == limit.get<double>()) {
        kib = limit.get<double>();
    } else {
        throw std::runtime_error("The download speed limit in settings.json must be a whole number.");
    }
    return kib > 0 ? static_cast<std::uint64_t>(kib) * 1024 : 0;
}

}  // namespace

std::shared_ptr<Transport> App::stored_transport() const {
    auto transport = std::make_shared<Transport>(state->settings.value("origin", std::string()));
    transport->limit_bps = stored_limit_bps(state->settings);
    return transport;
}

App::App(QWidget* root_window, std::shared_ptr<State> given_state, std::shared_ptr<Desktop> given_desktop,
         const ScreenMaker& more_screens)
    : root(root_window), desktop(std::move(given_desktop)) {
    choose_font();
    state = given_state ? std::move(given_state) : std::make_shared<State>();
    log = std::make_unique<RotatingLog>(state->root / "logs");
    set_net(stored_transport());
    library = make_library(state, net);
    events = std::make_shared<EventQueue>();
    pending_sessions = std::make_shared<PendingSessions>();
    if (!desktop) desktop = std::make_shared<QtDesktop>();
    std::shared_ptr<EventQueue> queue = events;
    jobs = std::make_unique<JobQueue>([this, queue] {
        queue->put(Event{[this] { emit jobs_changed(); }, {}});
    });
    covers_ = std::make_unique<Covers>(*this);
    shell_ = std::make_unique<Shell>(*this);
    sign_in_ = std::make_unique<SignInScreen>(*this);
    library_view_ = std::make_unique<LibraryView>(*this);
    details_ = std::make_unique<DetailsWindow>(*this);
    downloads_ = std::make_unique<DownloadsView>(*this);
    add_screens(*this);
    if (more_screens) more_screens(*this);
    build_window();
    login_screen();
    poll_timer_.setSingleShot(true);
    connect(&poll_timer_, &QTimer::timeout, this, [this] { poll(); });
    poll_timer_.start(POLL_FIRST_MS);
    // An event put into an empty queue is handled as soon as the interface
    // thread is free, not at the next tick; the tick still bounds how many
    // run between ticks.
    events->set_wake([this] {
        QMetaObject::invokeMethod(
            this, [this] { wake(); }, Qt::QueuedConnection);
    });
    exit_timer_.setInterval(EXIT_RETEST_MS);
    connect(&exit_timer_, &QTimer::timeout, this, [this] {
        guarded([this] {
            if (!jobs->busy()) {
                exit_timer_.stop();
                finish_exit();
            }
        });
    });
}

App::~App() {
    closed = true;
    // Background threads may still hold the queue; none wakes this object now.
    if (events) events->set_wake(nullptr);
    poll_timer_.stop();
    exit_timer_.stop();
    if (covers_) covers_->stop();
    if (root) root->removeEventFilter(this);
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
    if (jobs) {
        jobs->stop();
        jobs->cancel_all();
    }
}

void App::build_window() {
    root->setWindowTitle(QStringLiteral("Oxle Library · v2 Preview"));
    root->resize(1220, 800);
    root->setMinimumSize(940, 650);
    root->setObjectName(QStringLiteral("oxle_root"));
    root->setStyleSheet(QStringLiteral("#oxle_root { background: %1; }").arg(BG));
    root->installEventFilter(this);
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);

    QImageReader reader(path_text(assets_folder() / "oxle-app.png"));
    reader.setScaledSize(QSize(64, 64));
    const QImage image = reader.read();
    if (!image.isNull()) {
        // The application icon is what every later top-level window takes.
        const QIcon icon(QPixmap::fromImage(image));
        QApplication::setWindowIcon(icon);
        root->setWindowIcon(icon);
    }

    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) apply_theme(*app);

    // Ctrl+Q leaves through the exit sequence, signed in or not.
    auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), root);
    quit->setContext(Qt::WindowShortcut);
    connect(quit, &QShortcut::activated, this, [this] { guarded([this] { exit_app(); }); });

    body = new QFrame(root);
    body->setObjectName(QStringLiteral("body"));
    body->setStyleSheet(QStringLiteral("#body { background: %1; }").arg(BG));
    if (auto* main_window = qobject_cast<QMainWindow*>(root.data())) {
        main_window->setCentralWidget(body);
    } else {
        auto* layout = new QVBoxLayout(root);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(body);
    }
}

bool App::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && keyboard::press_focused_button(watched, event)) return true;
    // Wheel events reach the widget under the pointer, so the library's wheel
    // handler watches the whole application and keeps to this window itself.
    if (event->type() == QEvent::Wheel || event->type() == QEvent::MouseButtonPress) {
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget && root && widget->window() == root && library_view_->scroll_library(watched, event))
            return true;
        return QObject::eventFilter(watched, event);
    }
    if (watched == root && event->type() == QEvent::Close && !closing_) {
        // A close that is already under way cannot be restarted from inside
        // it, so an exit decided right here lets this very event through.
        in_close_event_ = true;
        guarded([this] { on_close(); });
        in_close_event_ = false;
        if (closing_) {
            event->accept();
            return false;
        }
        event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

QLabel* App::label(QWidget* parent, const QString& text, int size, const QString& color, const QString& bg) {
    auto* made = new QLabel(text, parent);
    // Labels show names and messages from the server, files and the user:
    // never let them render markup.
    made->setTextFormat(Qt::PlainText);
    made->setStyleSheet(label_style(size, color, bg));
    return made;
}

QPushButton* App::button(QWidget* parent, const QString& text, std::function<void()> command, bool primary) {
    auto* made = new QPushButton(text, parent);
    made->setFlat(true);
    made->setCursor(Qt::PointingHandCursor);
    set_primary(made, primary);
    if (command) {
        connect(made, &QPushButton::clicked, this,
                [this, command = std::move(command)] { guarded(command); });
    }
    return made;
}

namespace {

// Gives every row of a table the palette's row height.
class RowHeight : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(std::max(size.height(), ROW_HEIGHT));
        return size;
    }
};

}  // namespace

QTreeWidget* App::table(QWidget* parent, const QString& name, const QStringList& headings) {
    auto* made = new QTreeWidget(parent);
    made->setItemDelegate(new RowHeight(made));
    made->setObjectName(name);
    made->setColumnCount(int(headings.size()));
    made->setHeaderLabels(headings);
    made->setRootIsDecorated(false);
    made->setItemsExpandable(false);
    made->setUniformRowHeights(true);
    made->setSelectionMode(QAbstractItemView::SingleSelection);
    made->setSelectionBehavior(QAbstractItemView::SelectRows);
    made->setEditTriggers(QAbstractItemView::NoEditTriggers);
    made->header()->setSectionsMovable(false);
    return made;
}

namespace {

// Hands the memory of a closed screen back to the system once control
// returns to the event loop. The C library keeps the blocks a large reply
// freed in its heaps otherwise, so a closed conversation or list of 100,000
// rows would stay in the client's resident size until the heap top frees.
void release_freed_memory_soon() {
    static bool pending = false;
    if (pending || !qApp) return;
    pending = true;
    QTimer::singleShot(0, qApp, [] {
        pending = false;
        release_freed_memory();
    });
}

}  // namespace

void release_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

QWidget* App::window(const QString& name, const QString& title, int width, int height) {
    auto* made = new QWidget(root, Qt::Window);
    made->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(made, &QObject::destroyed, [] { release_freed_memory_soon(); });
    made->setObjectName(name);
    made->setWindowTitle(title);
    made->setStyleSheet(QStringLiteral("#%1 { background: %2; }").arg(name, PANEL));
    made->resize(width, height);
    keyboard::close_on_escape(made);
    keyboard::centre_when_shown(made, root);
    keyboard::focus_back_on_close(made, root);
    return made;
}

void App::set_primary(QPushButton* button, bool primary) {
    button->setProperty("primary", primary);
    button->setStyleSheet(button_style(primary));
}

void App::clear(QWidget* parent) {
    if (!parent) return;
    // The layout goes at once so the caller can build a new one; the widgets
    // are detached and hidden now and deleted once control returns to the
    // event loop, because the one being cleared may be running the click
    // that asked for the clearing.
    delete parent->layout();
    const auto children = parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget* child : children) {
        child->hide();
        child->setParent(nullptr);
        QObject::connect(child, &QObject::destroyed, [] { release_freed_memory_soon(); });
        child->deleteLater();
    }
}

void App::post(std::function<void()> action, QObject* target) {
    Event event{std::move(action), {}};
    if (target) event.targets.emplace_back(target);
    events->put(std::move(event));
}

void App::guarded(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        callback_error(std::current_exception());
    }
}

void App::poll() {
    if (closed) return;
    // Armed before any event runs: an event that opens a box with a loop of
    // its own keeps the poll running underneath it, and the next tick (and
    // every wake) comes in that loop.
    poll_timer_.start(POLL_PERIOD_MS);
    budget_ = POLL_BATCH;
    run_events();
    if (closed) return;
    guarded([this] {
        sweep_retired();
        if (user.is_null()) return;
        shell_->tick();
    });
}

void App::wake() {
    // Between ticks, within what is left of the tick's share; while polling
    // is stopped every event waits for an explicit poll.
    if (closed || !poll_timer_.isActive()) return;
    run_events();
}

void App::run_events() {
    // One event at a time, so a poll that runs inside a box opened by an
    // event goes on with the events queued after it, in their order.
    while (budget_ > 0) {
        std::vector<Event> next = events->take(1);
        if (next.empty()) return;
        --budget_;
        if (!next.front().targets_alive()) continue;  // its widget was destroyed meanwhile
        guarded(next.front().action);
        if (closed) return;
    }
}

void App::show_error(const QString& text) {
    dialogs::show_error(root, QStringLiteral("Oxle Library"), text);
}

void App::show_error_over(QWidget* over, const QString& text) {
    dialogs::show_error(box_parent(over), QStringLiteral("Oxle Library"), text);
}

void App::report_error(const std::string& text, QWidget* over) {
    dialogs::open_error(box_parent(over), QStringLiteral("Oxle Library"), QString::fromStdString(text));
}

void App::callback_error(const std::exception_ptr& failure) {
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "Unknown failure.";
    }
    if (log) log->error("UI callback failed: " + failure_kind(failure));
    const QString text = QString::fromStdString(message).left(400);
    show_error(QString::fromLatin1(CALLBACK_PREFIX) + text);
}

void App::open_folder(const fs::path& path) {
    fs::create_directories(path);
    if (!desktop->show_folder(path))
        show_error("Could not open the folder " + path.string() + ": no program to show folders was found.");
}

void App::set_status(const QString& text) {
    status = text;
    shell_->show_status(text);
}

void App::shell() {
    shell_->build(body);
}

void App::navigate(const QString& name) {
    if (!shell_->available(name)) return;  // a section that needs the server, while offline
    view = name;
    ++generation;
    shell_->navigate(name);
}

}  // namespace oxle
