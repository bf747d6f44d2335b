#include "support.hpp"

class CoversTest : public QObject {
    Q_OBJECT
};

QTEST_MAIN(CoversTest)
#include "covers_test.moc"
