// Times decode + fit of one cover file into the card box, as the cover worker
// does it: the file's bytes in memory, then fit_cover. Prints one time in
// milliseconds per line after one uncounted warm-up; with a third argument,
// saves the last result as PNG.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QFile>
#include <QImage>

#include "client/cover_image.hpp"
#include "client/main.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cover_bench FILE ITERATIONS [OUT.png]\n");
        return 2;
    }
    const int iterations = std::atoi(argv[2]);
    const QSize box(oxle::COVER_SIZE.width, oxle::COVER_SIZE.height);
    QImage fitted;
    // The first fit of a process loads the image plugins; it is not counted.
    for (int i = -1; i < iterations; ++i) {
        const auto start = std::chrono::steady_clock::now();
        QFile file(QString::fromLocal8Bit(argv[1]));
        if (!file.open(QIODevice::ReadOnly)) return 1;
        const QByteArray bytes = file.readAll();
        fitted = oxle::fit_cover(bytes, box, QColor(QLatin1String(oxle::RAISED)));
        const auto end = std::chrono::steady_clock::now();
        if (fitted.isNull()) return 1;
        if (i >= 0) std::printf("%.3f\n", std::chrono::duration<double, std::milli>(end - start).count());
    }
    if (argc > 3 && !fitted.save(QString::fromLocal8Bit(argv[3]))) return 1;
    return 0;
}
