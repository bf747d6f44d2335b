#include "client/desktop_qt.hpp"

#include <stdexcept>

#include <QDesktopServices>
#include <QProcess>
#include <QStringList>
#include <QUrl>

#include "client/native_path.hpp"
#include "install/process.hpp"

namespace oxle {

namespace {
QString qpath(const std::filesystem::path& path) {
    return path_text(path);
}

#if !defined(Q_OS_WIN) && !defined(Q_OS_MACOS)
// xdg-open starts for any address and reports a missing handler only on its
// own error stream, after we have moved on; so the handler is looked up first.
bool has_scheme_handler(const QString& scheme) {
    QProcess query;
    query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"),
                                             QStringLiteral("x-scheme-handler/") + scheme});
    if (!query.waitForStarted(5000)) return false;
    if (!query.waitForFinished(5000)) {
        query.kill();
        query.waitForFinished(1000);
        return false;
    }
    return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0 &&
           !query.readAllStandardOutput().trimmed().isEmpty();
}
#endif
}  // namespace

bool QtDesktop::open_url(const std::string& url) {
    const QUrl address(QString::fromStdString(url));
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
    return QDesktopServices::openUrl(address);
#else
    if (!address.isLocalFile() && !has_scheme_handler(address.scheme())) return false;
    return QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(url)});
#endif
}

bool QtDesktop::show_folder(const std::filesystem::path& folder) {
#if defined(Q_OS_WIN)
    return QDesktopServices::openUrl(QUrl::fromLocalFile(qpath(folder)));
#elif defined(Q_OS_MACOS)
    return QProcess::startDetached(QStringLiteral("open"), {qpath(folder)});
#else
    return QProcess::startDetached(QStringLiteral("xdg-open"), {qpath(folder)});
#endif
}

// Started as the core starts programs, so a failure keeps the system's reason
// ("Could not start game: Exec format error").
void QtDesktop::start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                               const std::filesystem::path& output) {
    if (argv.empty()) throw std::runtime_error("No program to start.");
    start_detached_process(argv, cwd, output);
}

}  // namespace oxle
