#include "support.hpp"

class LibraryTest : public QObject {
    Q_OBJECT
};

QTEST_MAIN(LibraryTest)
#include "library_test.moc"
