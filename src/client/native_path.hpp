#pragma once
// Texts and file-system paths, converted the one way that is right on every
// system. A std::filesystem::path made from a std::string reads its bytes in
// the system's narrow encoding, which on Windows is the ANSI code page, so a
// QString's UTF-8 bytes would name a different file there whenever the name
// is not ASCII. Every QString that becomes a path, and every path shown or
// handed to Qt, goes through these two.
#include <cstddef>
#include <filesystem>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace oxle {

// The path a text names. Windows keeps paths as UTF-16, as a QString is;
// elsewhere a path is bytes, in Qt's encoding for file names.
inline std::filesystem::path native_path(const QString& text) {
#if defined(_WIN32)
    return std::filesystem::path(text.toStdU16String());
#else
    const QByteArray bytes = QFile::encodeName(text);
    return std::filesystem::path(std::string(bytes.constData(), std::size_t(bytes.size())));
#endif
}

// The text of a path, to show it or to hand it to Qt.
inline QString path_text(const std::filesystem::path& path) {
#if defined(_WIN32)
    return QString::fromStdU16String(path.u16string());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

}  // namespace oxle
