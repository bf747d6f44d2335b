#include "support.hpp"

class DownloadsTest : public QObject {
    Q_OBJECT
};

QTEST_MAIN(DownloadsTest)
#include "downloads_test.moc"
