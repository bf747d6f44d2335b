#include "client/desktop_qt.hpp"

#include <stdexcept>

#include <QDesktopServices>
#include <QProcess>
#include <QStringList>
#include <QUrl>

namespace oxle {

namespace {
QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}
}  // namespace

void QtDesktop::open_url(const std::string& url) {
    QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

void QtDesktop::show_folder(const std::filesystem::path& folder) {
#if defined(Q_OS_WIN)
    QDesktopServices::openUrl(QUrl::fromLocalFile(qpath(folder)));
#elif defined(Q_OS_MACOS)
    QProcess::startDetached(QStringLiteral("open"), {qpath(folder)});
#else
    QProcess::startDetached(QStringLiteral("xdg-open"), {qpath(folder)});
#endif
}

void QtDesktop::start_detached(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                               const std::filesystem::path& output) {
    if (argv.empty()) throw std::runtime_error("No program to start.");
    QProcess process;
    process.setProgram(QString::fromStdString(argv.front()));
    QStringList arguments;
    for (std::size_t i = 1; i < argv.size(); ++i) arguments << QString::fromStdString(argv[i]);
    process.setArguments(arguments);
    if (!cwd.empty()) process.setWorkingDirectory(qpath(cwd));
    if (!output.empty()) {
        process.setStandardOutputFile(qpath(output), QIODevice::Append);
        process.setStandardErrorFile(qpath(output), QIODevice::Append);
    }
    if (!process.startDetached())
        throw std::runtime_error("Could not start " +
                                 std::filesystem::path(argv.front()).filename().string() + ".");
}

}  // namespace oxle
