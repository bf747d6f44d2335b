// Texts and paths: a name beyond ASCII names the very file that Qt, the
// standard library and the system agree on, in both directions.
#include <fstream>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "client/native_path.hpp"

using namespace oxle;

class NativePathTest : public QObject {
    Q_OBJECT
  private slots:
    void names_beyond_ascii_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("ascii") << QStringLiteral("plain-draft.json");
        QTest::newRow("latin accents") << QStringLiteral("Entwürfe für Zoë.json");
        QTest::newRow("cjk") << QStringLiteral("日本語のファイル.zip");
        QTest::newRow("outside the basic plane") << QStringLiteral("game 🎮 cover.png");
        QTest::newRow("spaces and symbols") << QStringLiteral("café ☕ & co (1).txt");
    }
    void names_beyond_ascii() {
        QFETCH(QString, name);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString full = folder.path() + QLatin1Char('/') + name;

        // Written through the standard library, found by Qt under its name.
        const std::filesystem::path path = native_path(full);
        std::ofstream(path, std::ios::binary) << "seven b";
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{name});
        QCOMPARE(QFile(full).size(), qint64(7));

        // Written by Qt, found by the standard library.
        const QString other = folder.path() + QStringLiteral("/qt ") + name;
        QFile made(other);
        QVERIFY(made.open(QIODevice::WriteOnly));
        made.write("four");
        made.close();
        QVERIFY(std::filesystem::exists(native_path(other)));
        QCOMPARE(std::filesystem::file_size(native_path(other)), std::uintmax_t(4));

        // And back to the same text.
        QCOMPARE(path_text(path), full);
        QCOMPARE(path_text(path.filename()), name);
    }
};

QTEST_MAIN(NativePathTest)
#include "native_path_test.moc"
