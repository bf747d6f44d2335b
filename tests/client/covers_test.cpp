// Cover images: requests from the interface, the cover worker, the disk
// cache and the fitted pictures, against small in-test servers (which count
// and hold requests) and the reference server's demo library.
//
// A request the worker drops leaves nothing to wait for, so the tests queue
// a marker cover after it: the worker takes requests one at a time in order,
// so once the marker shows, every earlier request has been dealt with.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <QBuffer>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <httplib.h>

#include "client/cover_image.hpp"
#include "client/covers.hpp"
#include "client/library_view.hpp"
#include "jobs/jobs.hpp"
#include "state/errors.hpp"
#include "support.hpp"
#include "support/raw_server.hpp"
#include "transport/transport.hpp"

using namespace oxle;
using namespace oxle::test;
namespace fs = std::filesystem;

namespace {

// Upper bound for each wait in the tests. A wait ends as soon as its condition holds, so the full
// time is spent only when something has gone wrong.
constexpr int WAIT_MS = HANG_MS;
// The fill round a fitted cover. The tests compare it exactly, with no tolerance, as it is painted
// flat and never scaled.
const QRgb RAISED_RGB = QColor(QLatin1String(RAISED)).rgb();
// Two colours far apart in the red and blue channels, so that a mixed-up cover cannot pass for the
// right one even with the tolerance allowed for JPEG.
const QRgb RED = qRgb(220, 30, 30);
const QRgb BLUE = qRgb(30, 40, 220);

// Serves library files from memory, counts requests per path and can hold
// the reply to a path until released.
class CoverServer {
  public:
    // With `games`, it also signs anyone in and serves that catalogue.
    explicit CoverServer(Json games = nullptr) {
        // Without a catalogue the sign-in routes are not registered; such tests hand the origin to
        // the client and ask for covers directly.
        if (!games.is_null()) {
            server.Post("/api/v2/login", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{\"access_token\":\"tok-1\",\"session_id\":\"s-1\"}", "application/json");
            });
            server.Get("/api/v2/me", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{\"id\":7,\"username\":\"ann\",\"role\":\"member\"}", "application/json");
            });
            server.Get("/api/v2/catalog", [games](const httplib::Request&, httplib::Response& res) {
                res.set_content(Json{{"games", games}}.dump(), "application/json");
            });
            server.Get("/api/v2/collections", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("[]", "application/json");
            });
            server.Post("/api/v2/logout",
                        [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        }
        // The request is counted before it is held, so a test can learn that a fetch has begun
        // while its reply is still kept back. Requests for files that do not exist are counted
        // too.
        server.Get("/api/v2/files", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string path = req.get_param_value("path");
            std::unique_lock lock(mutex);
            ++counts[path];
            changed.notify_all();
            // Waiting gives up the mutex, so the test can still put, count and release files
            // meanwhile. The file is looked up only after the wait, so the reply carries what is
            // stored at the time of release.
            changed.wait(lock, [&] { return !held.count(path); });
            auto file = files.find(path);
            if (file == files.end()) {
                res.status = 404;
                res.set_content("{\"detail\":\"File not found.\"}", "application/json");
                return;
            }
            // The type says nothing about pictures, so a cover that shows has been recognised
            // without help from this header.
            res.set_content(file->second, "application/octet-stream");
        });
        // Binding here rather than in the thread means the port is known, and origin() is usable,
        // once the constructor returns.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    // Held replies are let go before the server is stopped: a handler still waiting in the file
    // route would keep the listening thread from finishing, and the join below would never return.
    ~CoverServer() {
        {
            std::lock_guard guard(mutex);
            held.clear();
        }
        changed.notify_all();
        server.stop();
        thread.join();
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    void put(const std::string& path, std::string bytes) {
        std::lock_guard guard(mutex);
        files[path] = std::move(bytes);
    }
    void hold(const std::string& path) {
        std::lock_guard guard(mutex);
        held.insert(path);
    }
    void release(const std::string& path) {
        {
            std::lock_guard guard(mutex);
            held.erase(path);
        }
        changed.notify_all();
    }
    // Asking about a path that was never requested adds a zero entry to the map, which changes
    // neither the total nor wait_asked.
    int count(const std::string& path) {
        std::lock_guard guard(mutex);
        return counts[path];
    }
    // Sums the file route only; sign-in, catalogue and other requests are not counted.
    int total() {
        std::lock_guard guard(mutex);
        int sum = 0;
        for (const auto& [path, n] : counts) sum += n;
        return sum;
    }
    // Waits until `path` has been asked for at least once.
    bool wait_asked(const std::string& path) {
        // Returns at once if the request came before this call, as the test is on the count and
        // not on a new arrival. Gives false when the time runs out, so callers wrap it in QVERIFY.
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(WAIT_MS), [&] { return counts[path] > 0; });
    }

  private:
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Guards files, counts and held, which the test thread and the server's handler threads both
    // use.
    std::mutex mutex;
    // Signals both a new request and a release. The waiters look for different things, hence
    // notify_all and a predicate in each wait.
    std::condition_variable changed;
    std::map<std::string, std::string> files;
    std::map<std::string, int> counts;
    std::set<std::string> held;
};

// The library file address of a plain path (letters, digits, "/", ".", "-").
std::string address(const std::string& path) {
    // "covers/a.png" becomes "/api/v2/files?path=covers%2Fa.png". The server decodes the
    // parameter, so its maps use the plain path, while cache names are made from this escaped
    // address.
    std::string out = "/api/v2/files?path=";
    for (char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

// The id is the same for every entry made here, so covers in these tests differ by address alone.
Json entry(const std::string& cover) {
    return Json{{"id", "game"}, {"name", "Game"}, {"cover", cover}};
}

// Throws instead of returning empty bytes, so that a missing image format cannot pass for a cover
// the client refused. A quality of -1 leaves the choice to Qt.
std::string encode(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, quality)) throw std::runtime_error("cannot encode the test image");
    return bytes.toStdString();
}

// An ICO file of one entry that declares `width` x `height` and holds `png`.
QByteArray icon_around(const std::string& png, int width, int height) {
    QByteArray out;
    // ICO numbers are little-endian: 0x1234 is written as 34 12. The 32-bit helper keeps that
    // order by writing its low half first.
    auto u16 = [&](unsigned v) { out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF)); };
    auto u32 = [&](unsigned v) { u16(v & 0xFFFF), u16(v >> 16); };
    u16(0), u16(1), u16(1);                                      // reserved, icon, one entry
    // Each side has a single byte here, so the declared size can be at most 255; the real size of
    // the PNG is free to differ.
    out.append(char(width & 0xFF)).append(char(height & 0xFF));  // 0 would mean 256
    out.append(char(0)).append(char(0));                         // colours, reserved
    u16(1), u16(32), u32(unsigned(png.size())), u32(6 + 16);     // planes, bits, size, offset
    return out + QByteArray::fromStdString(png);
}

// With one flat colour, any pixel inside the fitted picture can be checked without knowing how it
// was scaled.
std::string solid_png(int width, int height, QRgb colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return encode(image, "PNG");
}

// A JPEG with an EXIF block carrying `orientation` right after the start marker.
std::string jpeg_with_orientation(const QImage& stored, int orientation) {
    const std::string plain = encode(stored, "JPG", 95);
    // The literal is split because "\x22" followed by "E" would be read as one longer hex escape.
    // The length 29 is passed because the text holds zero bytes, and without it the string would
    // end at the first of them.
    std::string exif(
        "\xFF\xE1\x00\x22"
        "Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0",
        29);
    // This byte and the six zeros after it bring the block to 29 + 1 + 6 = 36 bytes: the two
    // marker bytes and the 0x22 = 34 that the length field announces. Changing one part means
    // changing the length too.
    exif.push_back(static_cast<char>(orientation));
    exif += std::string(6, '\0');
    // The first two bytes are the start marker; the block goes between it and the rest, and the
    // stored pixels are left as they were.
    return plain.substr(0, 2) + exif + plain.substr(2);
}

// Cards to put covers on: fixed boxes with the placeholder letter.
struct Board {
    // Owns the labels as child widgets; the vector only points to them, so whoever deletes a label
    // must also take it out of the vector. The widget is declared before the grid, whose
    // initialiser needs it.
    QWidget widget;
    QGridLayout* grid = new QGridLayout(&widget);
    std::vector<QLabel*> labels;
    Board() {
        widget.setStyleSheet(QStringLiteral("background: %1;").arg(QLatin1String(PANEL)));
        widget.show();
    }
    QLabel* add(const QString& name) {
        auto* label =
            App::label(&widget, QStringLiteral("O"), 38, QLatin1String(GREEN), QLatin1String(RAISED));
        label->setObjectName(name);
        label->setFixedSize(COVER_SIZE.width, COVER_SIZE.height);
        label->setAlignment(Qt::AlignCenter);
        // Four cards to a row: the sixth label, index 5, goes to row 1, column 1. The index is the
        // vector's size before the label is added to it.
        grid->addWidget(label, int(labels.size()) / 4, int(labels.size()) % 4);
        labels.push_back(label);
        return label;
    }
};

bool shown(const QLabel* label) {
    return !label->pixmap().isNull();
}

// Stricter than "not shown": the letter must still be there too, so a label whose text was cleared
// without a picture being set fails.
bool placeholder(const QLabel* label) {
    return label->pixmap().isNull() && label->text() == QStringLiteral("O");
}

// Gives an empty set when the folder does not exist yet, because the error code overload does not
// throw.
std::set<std::string> cache_names(App& app) {
    std::set<std::string> out;
    std::error_code error;
    for (const auto& item : fs::directory_iterator(app.state->root / "covers", error))
        out.insert(item.path().filename().string());
    return out;
}

// Names the file a cover is expected under. The cover address goes in exactly as the entry gives
// it, and the origin keeps equal addresses on two servers apart.
std::string cache_name(const std::string& origin, const std::string& cover) {
    return sha256_hex(origin + ":" + cover) + ".img";
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Compares each channel by itself and ignores alpha. Scaling can shift a channel by one; JPEG
// needs more room.
bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Asks for a marker cover and waits until it shows: every request queued
// before it has then been taken and finished or dropped.
bool drain(App& app, Board& board, CoverServer& server) {
    // The marker leaves its own traces: one request on the server, one file in the cache and one
    // picture in memory, which the tests include in their counts. Call this after changing the
    // generation or the transport, as the marker uses the current ones. A second call on the same
    // app could be met from memory and prove nothing about the queue.
    server.put("covers/marker.png", solid_png(20, 30, qRgb(0, 200, 0)));
    QLabel* marker = board.add(QStringLiteral("marker"));
    app.request_cover(entry(address("covers/marker.png")), marker, COVER_SIZE);
    // qWait runs the event loop between checks, so work posted to this thread is handled while
    // waiting; a plain sleep would block it.
    QDeadlineTimer deadline(WAIT_MS);
    while (!shown(marker) && !deadline.hasExpired()) QTest::qWait(20);
    return shown(marker);
}

// A job that runs until `release` is set.
std::shared_ptr<Job> blocking_job(App& app, std::shared_ptr<std::atomic<bool>> release) {
    // The flag is captured as a shared pointer, so it outlives a test that returns early on a
    // failed check. The job looks at the flag every 20 ms and also ends when cancelled, so an
    // unset flag does not keep it running for good.
    return app.jobs->add("hold", "Hold the queue", [release](Job& job) {
        while (!release->load())
            if (job.wait_cancelled(std::chrono::milliseconds(20))) throw Cancelled("Cancelled by you.");
    });
}

// Returns right after the click, before the server has answered. Callers wait for the sidebar to
// learn that the sign-in worked.
void sign_in(Client& client, const std::string& origin, const QString& user, const QString& password) {
    client.find<QLineEdit>("origin_entry")->setText(QString::fromStdString(origin));
    client.find<QLineEdit>("username_entry")->setText(user);
    client.find<QLineEdit>("password_entry")->setText(password);
    QTest::mouseClick(client.find<QPushButton>("signin_button"), Qt::LeftButton);
}

void sign_in(Client& client, DemoLibrary& server) {
    sign_in(client, server.origin, server.member, QLatin1String(DemoLibrary::MEMBER_PASSWORD));
}

// The cover labels of the library view's cards, by game id.
std::map<std::string, QLabel*> card_covers(Client& client) {
    std::map<std::string, QLabel*> out;
    for (QWidget* card : client.window.findChildren<QWidget*>(QStringLiteral("game_card"))) {
        // Hidden cards are left out. Visibility is taken relative to the window, so the answer
        // does not depend on the window itself being on screen.
        if (!card->isVisibleTo(&client.window)) continue;
        if (auto* cover = card->findChild<QLabel*>(QStringLiteral("cover_label")))
            out[card->property("game_id").toString().toStdString()] = cover;
    }
    return out;
}

// Whether every card whose game id is in `expected` shows its cover.
bool covers_shown(Client& client, const std::set<std::string>& expected) {
    // A game in the set that has no card is passed over, since the view need not build a card for
    // each game. With no cards at all the answer is false, so a view not yet drawn does not count
    // as done.
    const auto covers = card_covers(client);
    for (const auto& [id, label] : covers)
        if (expected.count(id) && !shown(label)) return false;
    return !covers.empty();
}

// Points into the app's own list, so the result is usable only while that list is unchanged. Null
// when no game has the id.
const Json* game(App& app, const std::string& id) {
    for (const auto& g : app.games)
        if (g.value("id", "") == id) return &g;
    return nullptr;
}

}  // namespace

// Each test makes its own server and client, with the server declared first so that it outlives
// the client. Qt Test runs the private slots and feeds a test from the slot of the same name
// ending in _data.
class CoversTest : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        // Runs before the first test, and so before any client exists, so that data written under
        // the XDG folder lands in the temporary directory.
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
    }

    void entry_without_cover_queues_nothing() {
        CoverServer server;
        Client client(server.origin());
        Board board;
        // Four ways to have no cover: key missing, empty string, null, and a value that is not a
        // string. None may throw or queue a request.
        const Json entries[] = {Json{{"id", "a"}}, Json{{"id", "b"}, {"cover", ""}},
                                Json{{"id", "c"}, {"cover", nullptr}}, Json{{"id", "d"}, {"cover", 7}}};
        for (const Json& e : entries) client.app->request_cover(e, board.add(QString()), COVER_SIZE);
        QCOMPARE(client.app->covers().waiting_covers(), std::size_t(0));
        QVERIFY(drain(*client.app, board, server));
        // Requests answered with 404 are counted as well, so a request for a wrong path would show
        // up here.
        QCOMPARE(server.total(), 1);  // the marker only
        for (std::size_t i = 0; i < 4; ++i) QVERIFY(placeholder(board.labels[i]));
        // The exact number relies on a new client starting with no cached covers; the one file is
        // the marker's.
        QCOMPARE(cache_names(*client.app).size(), std::size_t(1));
    }

    void fitted_into_the_box_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("fitted_width");
        QTest::addColumn<int>("fitted_height");
        // The scale is the smaller of 200 / width and 296 / height. For 400 x 200 that is min(0.5,
        // 1.48) = 0.5, giving 200 x 100; for 100 x 400 it is min(2, 0.74) = 0.74, giving 74 x 296.
        QTest::newRow("wide") << 400 << 200 << 200 << 100;
        QTest::newRow("tall") << 100 << 400 << 74 << 296;
        QTest::newRow("box shape") << 400 << 592 << 200 << 296;
        QTest::newRow("small, enlarged") << 3 << 2 << 200 << 133;
        // The scale is 0.1, so the height would come to 0.1 pixels; it must stay at one, or there
        // would be no picture to draw.
        QTest::newRow("one pixel high") << 2000 << 1 << 200 << 1;
    }
    void fitted_into_the_box() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, fitted_width);
        QFETCH(int, fitted_height);
        CoverServer server;
        server.put("covers/c.png", solid_png(width, height, RED));
        Client client(server.origin());
        Board board;
        QLabel* label = board.add(QStringLiteral("cover"));
        client.app->request_cover(entry(address("covers/c.png")), label, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(label), WAIT_MS);
        QCOMPARE(label->text(), QString());
        const QImage image = label->pixmap().toImage();
        // The pixmap is always the whole box, with the fill as part of the picture, whatever the
        // cover's shape.
        QCOMPARE(image.size(), QSize(200, 296));
        // The division rounds down, so an odd leftover row goes below: a height of 133 leaves 163
        // rows, 81 above and 82 below. The client has to round the same way for the exact fill
        // check to pass.
        const QRect inside((200 - fitted_width) / 2, (296 - fitted_height) / 2, fitted_width, fitted_height);
        for (int y = 0; y < 296; ++y)
            for (int x = 0; x < 200; ++x) {
                const QRgb pixel = image.pixel(x, y);
                // The cover may be off by one per channel from scaling, but the fill must match
                // exactly, so a cover blurred into its border is caught.
                if (inside.contains(x, y)) {
                    if (!near(pixel, RED, 1))
                        QFAIL(qPrintable(QStringLiteral("(%1, %2) is not the cover").arg(x).arg(y)));
                } else if (pixel != RAISED_RGB) {
                    QFAIL(qPrintable(QStringLiteral("(%1, %2) is not the fill").arg(x).arg(y)));
                }
            }
        if (QByteArray(QTest::currentDataTag()) == "wide")
            save_screen(&board.widget, QStringLiteral("covers-wide"));
    }

    void exif_orientation_turns_the_cover_upright_data() {
        QTest::addColumn<int>("orientation");
        QTest::addColumn<QSize>("fitted");
        QTest::addColumn<QRgb>("top");
        QTest::addColumn<QRgb>("bottom");
        // Stored 592 × 400: left half red, right half blue.
        QTest::newRow("6: a quarter turn clockwise") << 6 << QSize(200, 296) << RED << BLUE;
        // Turned anticlockwise, the stored left edge becomes the bottom, so red ends up below. A
        // turn the wrong way would swap the two colours and fail.
        QTest::newRow("8: a quarter turn anticlockwise") << 8 << QSize(200, 296) << BLUE << RED;
        // Not turned, 592 x 400 is scaled by 200 / 592 to 200 x 135. Both sample points lie near
        // the left edge, in the red half, hence red twice.
        QTest::newRow("1: as stored") << 1 << QSize(200, 135) << RED << RED;
    }
    void exif_orientation_turns_the_cover_upright() {
        QFETCH(int, orientation);
        QFETCH(QSize, fitted);
        QFETCH(QRgb, top);
        QFETCH(QRgb, bottom);
        QImage stored(592, 400, QImage::Format_RGB32);
        stored.fill(BLUE);
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 296; ++x) stored.setPixel(x, y, RED);
        CoverServer server;
        server.put("covers/turned.jpg", jpeg_with_orientation(stored, orientation));
        Client client(server.origin());
        Board board;
        QLabel* label = board.add(QStringLiteral("cover"));
        client.app->request_cover(entry(address("covers/turned.jpg")), label, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(label), WAIT_MS);
        const QImage image = label->pixmap().toImage();
        const QRect inside((200 - fitted.width()) / 2, (296 - fitted.height()) / 2, fitted.width(),
                           fitted.height());
        // The points are kept away from the edges and from the line between the colours, where
        // scaling and JPEG blend them; the tolerance of 12 covers the remaining JPEG loss.
        QVERIFY(near(image.pixel(inside.left() + 20, inside.top() + 10), top, 12));
        QVERIFY(near(image.pixel(inside.left() + 20, inside.bottom() - 10), bottom, 12));
        // Only the picture left as stored has bands: rows 80 to 214 are the cover, so 79 and 215
        // must be fill. A cover that fills the box has no row above it to read.
        if (inside.top() > 0) {
            QCOMPARE(image.pixel(100, inside.top() - 1), RAISED_RGB);
            QCOMPARE(image.pixel(100, inside.bottom() + 1), RAISED_RGB);
        }
        if (orientation == 6) save_screen(&board.widget, QStringLiteral("covers-exif"));
    }

    void pixel_limit_is_read_from_the_header() {
        CoverServer server;
        // The two pictures lie on either side of the limit, one row apart. One byte per pixel
        // keeps them small in memory, and a flat grey keeps the files small.
        QImage exact(5000, 4000, QImage::Format_Grayscale8);  // 20,000,000 pixels
        exact.fill(90);
        QImage over(5000, 4001, QImage::Format_Grayscale8);  // 20,005,000
        over.fill(90);
        server.put("covers/exact.jpg", encode(exact, "JPG", 50));
        server.put("covers/over.jpg", encode(over, "JPG", 50));
        Client client(server.origin());
        Board board;
        QLabel* over_label = board.add(QStringLiteral("over"));
        QLabel* exact_label = board.add(QStringLiteral("exact"));
        // The picture over the limit is asked for first. Since the worker goes in order, it has
        // been dealt with once the other one shows, and no marker is needed.
        client.app->request_cover(entry(address("covers/over.jpg")), over_label, COVER_SIZE);
        client.app->request_cover(entry(address("covers/exact.jpg")), exact_label, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(exact_label), WAIT_MS);
        QVERIFY(placeholder(over_label));
        // The cover was fetched and then refused, so the placeholder is not the result of a
        // request that was never made.
        QCOMPARE(server.count("covers/over.jpg"), 1);
        const QImage image = exact_label->pixmap().toImage();
        QCOMPARE(image.pixel(100, 67), RAISED_RGB);  // 5000 × 4000 fits as 200 × 160 from row 68
        QVERIFY(near(image.pixel(100, 68), qRgb(90, 90, 90), 2));
        QVERIFY(near(image.pixel(100, 227), qRgb(90, 90, 90), 2));
        QCOMPARE(image.pixel(100, 228), RAISED_RGB);
        const std::string origin = server.origin();
        QCOMPARE(cache_names(*client.app),
                 (std::set<std::string>{cache_name(origin, address("covers/exact.jpg"))}));
    }

    void busy_queue_holds_back_every_cover() {
        CoverServer server;
        server.put("covers/a.png", solid_png(40, 59, RED));
        server.put("covers/b.png", solid_png(40, 59, BLUE));
        Client client(server.origin());
        App& app = *client.app;
        Board board;
        // A first load puts a.png in the disk cache.
        QLabel* first = board.add(QStringLiteral("first"));
        app.request_cover(entry(address("covers/a.png")), first, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(first), WAIT_MS);
        // Empties the pictures kept in memory. Otherwise the next request for a.png would be met
        // from there at once and would never reach the worker or the disk cache.
        app.covers().forget();

        auto release = std::make_shared<std::atomic<bool>>(false);
        blocking_job(app, release);
        QVERIFY(app.jobs->busy());
        // One cover is on disk and one would need the server, to show that a busy queue holds back
        // both kinds.
        QLabel* cached = board.add(QStringLiteral("cached"));
        QLabel* fresh = board.add(QStringLiteral("fresh"));
        app.request_cover(entry(address("covers/a.png")), cached, COVER_SIZE);
        app.request_cover(entry(address("covers/b.png")), fresh, COVER_SIZE);
        // Taken and dropped while the job runs.
        QTRY_COMPARE_WITH_TIMEOUT(app.covers().waiting_covers(), std::size_t(0), WAIT_MS);
        // Still busy after the waiting count has reached zero: the requests were dropped during
        // the job, not served once it had ended.
        QVERIFY(app.jobs->busy());
        release->store(true);
        // The job has to be over before the marker is queued, or the marker would be dropped like
        // the others.
        QTRY_VERIFY_WITH_TIMEOUT(!app.jobs->busy(), WAIT_MS);
        QVERIFY(drain(app, board, server));
        QVERIFY(placeholder(cached));
        QVERIFY(placeholder(fresh));
        QCOMPARE(server.count("covers/b.png"), 0);

        // The next render asks again, and now they load.
        ++app.generation;
        app.request_cover(entry(address("covers/a.png")), cached, COVER_SIZE);
        app.request_cover(entry(address("covers/b.png")), fresh, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(cached) && shown(fresh), WAIT_MS);
        // The single request is the first load from before forget(), so this second picture did
        // not come from the server.
        QCOMPARE(server.count("covers/a.png"), 1);  // from the disk cache
        QCOMPARE(server.count("covers/b.png"), 1);
    }

    void covers_of_an_older_render_never_show() {
        CoverServer server;
        server.put("covers/slow.png", solid_png(40, 59, RED));
        server.put("covers/queued.png", solid_png(40, 59, BLUE));
        server.hold("covers/slow.png");
        Client client(server.origin());
        App& app = *client.app;
        Board board;
        QLabel* slow = board.add(QStringLiteral("slow"));
        QLabel* queued = board.add(QStringLiteral("queued"));
        app.request_cover(entry(address("covers/slow.png")), slow, COVER_SIZE);
        // The generation may change only after the fetch has begun. Changed earlier, the request
        // would be dropped unfetched, and the check for its cache file below would fail.
        QVERIFY(server.wait_asked("covers/slow.png"));  // the worker is fetching it
        app.request_cover(entry(address("covers/queued.png")), queued, COVER_SIZE);
        ++app.generation;  // a new page is rendered before either arrives
        server.release("covers/slow.png");
        QVERIFY(drain(app, board, server));
        // The fetched one was fitted and cached, but not shown nor kept.
        QVERIFY(placeholder(slow));
        QVERIFY(cache_names(app).count(cache_name(server.origin(), address("covers/slow.png"))));
        // The late picture is left out of memory although its bytes are on disk, so a later
        // request for it would go through the worker again.
        QCOMPARE(app.covers().kept(), std::size_t(1));  // the marker
        // The queued one was dropped before anything was fetched.
        QVERIFY(placeholder(queued));
        QCOMPARE(server.count("covers/queued.png"), 0);
    }

    void same_cover_twice_asks_the_server_once() {
        CoverServer server;
        server.put("covers/a.png", solid_png(40, 59, RED));
        Client client(server.origin());
        App& app = *client.app;
        Board board;
        QLabel* one = board.add(QStringLiteral("one"));
        QLabel* two = board.add(QStringLiteral("two"));
        // The second request follows without waiting for the first, so the cover is not yet in
        // memory when it is made.
        app.request_cover(entry(address("covers/a.png")), one, COVER_SIZE);
        app.request_cover(entry(address("covers/a.png")), two, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(one) && shown(two), WAIT_MS);
        QCOMPARE(server.count("covers/a.png"), 1);
        QCOMPARE(app.covers().kept(), std::size_t(1));
        // A later render is served at once from memory.
        ++app.generation;
        QLabel* three = board.add(QStringLiteral("three"));
        app.request_cover(entry(address("covers/a.png")), three, COVER_SIZE);
        // The event loop has not run since the request, so the picture must have been set within
        // the call itself.
        QVERIFY(shown(three));
        QCOMPARE(app.covers().waiting_covers(), std::size_t(0));
        save_screen(&board.widget, QStringLiteral("covers-shared"));
    }

    void same_cover_on_two_servers_is_cached_twice() {
        // The two origins differ only in their port, and that must be enough to keep their covers
        // apart.
        CoverServer first, second;
        const std::string red = solid_png(40, 59, RED), blue = solid_png(40, 59, BLUE);
        first.put("covers/a.png", red);
        second.put("covers/a.png", blue);
        const std::string cover = address("covers/a.png");
        Client client(first.origin());
        App& app = *client.app;
        Board board;
        QLabel* from_first = board.add(QStringLiteral("first"));
        app.request_cover(entry(cover), from_first, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(from_first), WAIT_MS);
        app.set_net(std::make_shared<Transport>(second.origin()));
        QLabel* from_second = board.add(QStringLiteral("second"));
        app.request_cover(entry(cover), from_second, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(from_second), WAIT_MS);
        // The middle of the box, well inside the picture: 40 x 59 is scaled by 5 to 200 x 295.
        QVERIFY(near(from_first->pixmap().toImage().pixel(100, 148), RED, 1));
        QVERIFY(near(from_second->pixmap().toImage().pixel(100, 148), BLUE, 1));
        const fs::path folder = app.state->root / "covers";
        QCOMPARE(cache_names(app), (std::set<std::string>{cache_name(first.origin(), cover),
                                                          cache_name(second.origin(), cover)}));
        // The files hold the bytes as served, not the fitted picture.
        QVERIFY(read_all(folder / cache_name(first.origin(), cover)) == red);
        QVERIFY(read_all(folder / cache_name(second.origin(), cover)) == blue);
    }

    void requests_of_an_earlier_sign_in_are_dropped() {
        CoverServer server;
        server.put("covers/slow.png", solid_png(40, 59, RED));
        server.put("covers/a.png", solid_png(40, 59, RED));
        server.put("covers/b.png", solid_png(40, 59, BLUE));
        server.hold("covers/slow.png");
        Client client(server.origin());
        App& app = *client.app;
        Board board;
        app.request_cover(entry(address("covers/slow.png")), board.add(QStringLiteral("slow")), COVER_SIZE);
        QVERIFY(server.wait_asked("covers/slow.png"));
        // Both wait behind the held fetch, so they are still queued when the transport is
        // replaced. The new one has the same origin, so the client must tell the two transports
        // apart by something other than the address.
        QLabel* a = board.add(QStringLiteral("a"));
        QLabel* b = board.add(QStringLiteral("b"));
        app.request_cover(entry(address("covers/a.png")), a, COVER_SIZE);
        app.request_cover(entry(address("covers/b.png")), b, COVER_SIZE);
        // Signing out and in again replaces the transport; the screen
        // generation is left alone here so only the transport tells.
        app.set_net(std::make_shared<Transport>(server.origin()));
        server.release("covers/slow.png");
        QVERIFY(drain(app, board, server));
        QVERIFY(placeholder(a));
        QVERIFY(placeholder(b));
        QCOMPARE(server.count("covers/a.png"), 0);
        QCOMPARE(server.count("covers/b.png"), 0);
    }

    void failures_leave_the_placeholder_data() {
        QTest::addColumn<QString>("cover");
        QTest::addColumn<QString>("path");  // served by the test server, or empty
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("expect_shown");
        const std::string png = solid_png(40, 59, RED);
        const qsizetype limit = 8388608;
        QByteArray at_limit = QByteArray::fromStdString(png);
        // Pads the valid picture to exactly 8,388,608 bytes. The row over the limit has one byte
        // more and nothing else changed, so only the size can make the results differ.
        at_limit.append(limit - at_limit.size(), '\0');  // bytes after the image's end are ignored
        QByteArray over_limit = at_limit + '\0';
        QTest::newRow("plain http to another host") << "http://192.0.2.10/c.png"
                                                    << "" << QByteArray() << false;
        QTest::newRow("bare library path") << "covers/c.png"
                                           << "" << QByteArray() << false;
        QTest::newRow("other scheme") << "ftp://127.0.0.1/c.png"
                                      << "" << QByteArray() << false;
        QTest::newRow("not found") << QString::fromStdString(address("covers/missing.png")) << ""
                                   << QByteArray() << false;
        QTest::newRow("not an image") << QString::fromStdString(address("covers/c.png")) << "covers/c.png"
                                      << QByteArray("this is not a picture") << false;
        QTest::newRow("8 MiB and one byte")
            << QString::fromStdString(address("covers/c.png")) << "covers/c.png" << over_limit << false;
        QTest::newRow("exactly 8 MiB")
            << QString::fromStdString(address("covers/c.png")) << "covers/c.png" << at_limit << true;
        // An icon's directory names each image's size; the PNG inside is
        // what is decoded.
        QTest::newRow("icon claiming 16 x 16 for 4500 x 4500")
            << QString::fromStdString(address("covers/c.ico")) << "covers/c.ico"
            << icon_around(solid_png(4500, 4500, RED), 16, 16) << false;
        // This picture is far below the pixel limit, so it is refused for not matching its
        // declared size. The row after it has the same PNG with the true size and is shown.
        QTest::newRow("icon claiming 16 x 16 for 40 x 59")
            << QString::fromStdString(address("covers/c.ico")) << "covers/c.ico"
            << icon_around(solid_png(40, 59, RED), 16, 16) << false;
        QTest::newRow("honest icon") << QString::fromStdString(address("covers/c.ico")) << "covers/c.ico"
                                     << icon_around(solid_png(40, 59, RED), 40, 59) << true;
    }
    void failures_leave_the_placeholder() {
        QFETCH(QString, cover);
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(bool, expect_shown);
        CoverServer server;
        if (!path.isEmpty()) server.put(path.toStdString(), body.toStdString());
        Client client(server.origin());
        Board board;
        QLabel* label = board.add(QStringLiteral("cover"));
        client.app->request_cover(entry(cover.toStdString()), label, COVER_SIZE);
        // Most rows expect nothing to happen, so the test waits for the marker instead of the
        // label.
        QVERIFY(drain(*client.app, board, server));
        QCOMPARE(shown(label), expect_shown);
        if (!expect_shown) QCOMPARE(label->text(), QStringLiteral("O"));
        const bool cached =
            cache_names(*client.app).count(cache_name(server.origin(), cover.toStdString())) > 0;
        QCOMPARE(cached, expect_shown);
        // The marker is always cached, so a shown cover makes two files and a refused one leaves
        // one. A refused cover stored under another name would be noticed as well.
        QCOMPARE(cache_names(*client.app).size(), std::size_t(expect_shown ? 2 : 1));
    }

    // Half a cover is not a cover: a reply cut short of its Content-Length
    // (or running past it) is neither shown nor cached, so a later render
    // asks again.
    void cut_short_cover_is_neither_shown_nor_cached_data() {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<int>("declared_change");
        // A change of 1000 also halves the body: for a picture of 5,000 bytes, 2,500 are sent and
        // 6,000 declared. A change of 1 sends the whole picture but declares one byte more.
        QTest::newRow("half a JPEG") << QByteArray("JPG") << 1000;
        QTest::newRow("PNG one byte short") << QByteArray("PNG") << 1;
        QTest::newRow("JPEG one byte short") << QByteArray("JPG") << 1;
        // Declares 20 bytes fewer than are sent, so a client that stops at the declared length
        // holds a PNG without its end.
        QTest::newRow("PNG longer than declared") << QByteArray("PNG") << -20;
    }
    void cut_short_cover_is_neither_shown_nor_cached() {
        QFETCH(QByteArray, format);
        QFETCH(int, declared_change);
        QImage picture(400, 600, QImage::Format_RGB32);
        picture.fill(RED);
        const std::string image = encode(picture, format.constData(), 90);
        const std::string marker = solid_png(20, 30, qRgb(0, 200, 0));
        // The handler uses both pictures by reference, so they are declared before the server and
        // outlive it.
        RawServer raw([&](RawConnection& c) {
            const bool cut = c.target().find("marker") == std::string::npos;
            const std::string& body = cut ? image : marker;
            // A negative change wraps when made unsigned, and the sum wraps back: 3,000 bytes with
            // -20 gives 2,980.
            const std::size_t declared = cut ? body.size() + std::size_t(declared_change) : body.size();
            c.send(reply_head(200, {"Content-Type: image/png", "Connection: close",
                                    "Content-Length: " + std::to_string(declared)}) +
                   (cut && declared_change > 1 ? body.substr(0, body.size() / 2) : body));
        });
        Client client(raw.origin());
        Board board;
        QLabel* label = board.add(QStringLiteral("cover"));
        QLabel* last = board.add(QStringLiteral("marker"));
        client.app->request_cover(entry(address("covers/c.png")), label, COVER_SIZE);
        // The marker is requested by hand because drain() needs a CoverServer. This server answers
        // it with a whole body and a correct length.
        client.app->request_cover(entry(address("covers/marker.png")), last, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(last), WAIT_MS);  // the worker is past the cut cover
        QVERIFY(placeholder(label));
        QCOMPARE(cache_names(*client.app),
                 (std::set<std::string>{cache_name(raw.origin(), address("covers/marker.png"))}));
        raw.stop();
    }

    void unreadable_cache_file_is_kept() {
        CoverServer server;
        server.put("covers/a.png", solid_png(40, 59, RED));
        const std::string cover = address("covers/a.png");
        Client client(server.origin());
        App& app = *client.app;
        const fs::path file = app.state->root / "covers" / cache_name(server.origin(), cover);
        // The client has not cached anything yet, so its folder may not exist. The stream below is
        // a temporary and closes at the end of its statement, so the bytes are written before the
        // cover is requested.
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << "damaged";
        Board board;
        QLabel* label = board.add(QStringLiteral("cover"));
        app.request_cover(entry(cover), label, COVER_SIZE);
        QVERIFY(drain(app, board, server));
        QVERIFY(placeholder(label));
        // A file found in the cache settles the request even when it cannot be decoded: the server
        // is not asked for a new copy, and the file is neither removed nor replaced.
        QCOMPARE(server.count("covers/a.png"), 0);
        QCOMPARE(read_all(file), std::string("damaged"));
    }

    void destroyed_label_is_left_alone() {
        CoverServer server;
        server.put("covers/a.png", solid_png(40, 59, RED));
        server.hold("covers/a.png");
        Client client(server.origin());
        App& app = *client.app;
        Board board;
        auto* label = board.add(QStringLiteral("gone"));
        app.request_cover(entry(address("covers/a.png")), label, COVER_SIZE);
        // Makes sure the request is under way and tied to the label before the label is deleted.
        QVERIFY(server.wait_asked("covers/a.png"));
        // Taken out of the board first, so that the vector does not keep a pointer to a deleted
        // label.
        board.labels.pop_back();
        delete label;
        server.release("covers/a.png");
        QVERIFY(drain(app, board, server));
        QCOMPARE(app.covers().kept(), std::size_t(1));  // the marker only
    }

    void closing_while_a_cover_loads() {
        CoverServer server;
        server.put("covers/a.png", solid_png(40, 59, RED));
        server.hold("covers/a.png");
        // Declared outside the block so that the labels outlive the client and can be checked
        // after it is gone.
        Board board;
        {
            Client client(server.origin());
            client.app->request_cover(entry(address("covers/a.png")), board.add(QStringLiteral("a")),
                                      COVER_SIZE);
            client.app->request_cover(entry(address("covers/a.png")), board.add(QStringLiteral("b")),
                                      COVER_SIZE);
            // The client is destroyed right after this with the reply still held. Its destructor
            // must not wait for the fetch to be answered, as the release comes only afterwards.
            QVERIFY(server.wait_asked("covers/a.png"));
        }
        // The worker ends its fetch after the application is gone and must
        // not touch it (the sanitizer build checks this).
        server.release("covers/a.png");
        QVERIFY(placeholder(board.labels[0]));
        QVERIFY(placeholder(board.labels[1]));
    }

    void demo_library_covers() {
        DemoLibrary reference;
        Client client;
        sign_in(client, reference);
        QTRY_VERIFY2_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr,
                                  qPrintable(sign_in_notice(client)), WAIT_MS);
        App& app = *client.app;
        // A section without covers, so no library render makes the requests
        // below stale; the library view's own requests go stale here too.
        app.navigate(QStringLiteral("Settings"));
        // Waits until the library view's requests have left the queue, so that the zero checked
        // further down can speak for the game without a cover.
        QTRY_COMPARE_WITH_TIMEOUT(app.covers().waiting_covers(), std::size_t(0), WAIT_MS);
        const Json* plain = game(app, "ember-keep");
        const Json* wide = game(app, "pixel-pilots");
        const Json* oversized = game(app, "frost-tactics");
        const Json* coverless = game(app, "deep-sea-chess");
        QVERIFY(plain && wide && oversized && coverless);
        QVERIFY(!coverless->contains("cover"));
        Board board;
        QLabel* none = board.add(QStringLiteral("deep-sea-chess"));
        app.request_cover(*coverless, none, COVER_SIZE);
        QCOMPARE(app.covers().waiting_covers(), std::size_t(0));
        // Requested ahead of the three covers that are expected to show, so once those are there
        // the oversized one has been dealt with, and its placeholder is final.
        QLabel* big = board.add(QStringLiteral("frost-tactics"));
        app.request_cover(*oversized, big, COVER_SIZE);
        QLabel* turned = board.add(QStringLiteral("harbor-lights"));
        app.request_cover(entry(address("covers/exif/harbor-lights.jpg")), turned, COVER_SIZE);
        QLabel* box = board.add(QStringLiteral("ember-keep"));
        app.request_cover(*plain, box, COVER_SIZE);
        QLabel* banded = board.add(QStringLiteral("pixel-pilots"));
        app.request_cover(*wide, banded, COVER_SIZE);
        QTRY_VERIFY_WITH_TIMEOUT(shown(turned) && shown(box) && shown(banded), WAIT_MS);
        QVERIFY(placeholder(none));
        QVERIFY(placeholder(big));
        const std::string origin = app.current_net()->origin;
        // A cover refused for its size is not written to disk either.
        QVERIFY(!cache_names(app).count(cache_name(origin, (*oversized)["cover"].get<std::string>())));
        QVERIFY(cache_names(app).count(cache_name(origin, (*plain)["cover"].get<std::string>())));
        // The library view may have cached some of these before it was left,
        // so each is looked for by name.
        QVERIFY(cache_names(app).count(cache_name(origin, (*wide)["cover"].get<std::string>())));
        QVERIFY(cache_names(app).count(cache_name(origin, address("covers/exif/harbor-lights.jpg"))));
        // The portrait picture stored landscape fills the box once upright.
        const QImage upright = turned->pixmap().toImage();
        // Rows 2 and 293 lie near the two ends of the 296-row box. Left as stored, the picture
        // would have fill there.
        QVERIFY(upright.pixel(100, 2) != RAISED_RGB);
        QVERIFY(upright.pixel(100, 293) != RAISED_RGB);
        QVERIFY(box->pixmap().toImage().pixel(100, 2) != RAISED_RGB);
        // 1200 × 360 fits as 200 × 60.
        QCOMPARE(banded->pixmap().toImage().pixel(100, 117), RAISED_RGB);
        // The bands are (296 - 60) / 2 = 118 rows each, so row 117 is the last of the fill and row
        // 118 the first of the picture.
        QVERIFY(banded->pixmap().toImage().pixel(100, 118) != RAISED_RGB);
        save_screen(&board.widget, QStringLiteral("covers-demo"));
    }

    void library_view_shows_covers() {
        DemoLibrary reference;
        Client client;
        sign_in(client, reference);
        QTRY_VERIFY2_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr,
                                  qPrintable(sign_in_notice(client)), WAIT_MS);
        QTRY_VERIFY2_WITH_TIMEOUT(!card_covers(client).empty(), "the library view shows no cards", WAIT_MS);
        App& app = *client.app;
        // The games whose covers must appear. The one left out has a cover entry, but its picture
        // is refused, so waiting for it would never end.
        std::set<std::string> with_cover;
        for (const auto& g : app.games)
            if (g.contains("cover") && g.value("id", "") != "frost-tactics")
                with_cover.insert(g.value("id", ""));
        QTRY_VERIFY_WITH_TIMEOUT(covers_shown(client, with_cover), WAIT_MS);
        // Cards without a cover to show keep the letter (the view may build
        // only the cards in sight).
        for (const char* id : {"frost-tactics", "deep-sea-chess"})
            if (card_covers(client).count(id)) QVERIFY(placeholder(card_covers(client).at(id)));
        save_screen(&client.window, QStringLiteral("library-grouped-covers"));

        // The grid draws its cards afresh; the covers come from memory.
        QTest::mouseClick(client.find<QPushButton>("library_layout"), Qt::LeftButton);
        // Both conditions are needed: before the layout changes, the old cards already show their
        // covers and would end the wait too early.
        QTRY_VERIFY_WITH_TIMEOUT(!app.library_view().grouped() && covers_shown(client, with_cover), WAIT_MS);
        QVERIFY(card_covers(client).size() <= 8);
        save_screen(&client.window, QStringLiteral("library-grid-covers"));
    }

    void paging_before_covers_arrive() {
        // Ten games: the first page's covers red, the second page's blue.
        Json games = Json::array();
        // The digit in the name keeps the games in index order when sorted by name, so g0 to g7
        // make the first page of eight and g8 and g9 the second.
        for (int i = 0; i < 10; ++i) {
            const std::string id = "g" + std::to_string(i);
            games.push_back(Json{{"id", id},
                                 {"name", "Game 0" + std::to_string(i)},
                                 {"cover", address("covers/" + id + ".png")}});
        }
        CoverServer server(games);
        for (int i = 0; i < 10; ++i) {
            const std::string path = "covers/g" + std::to_string(i) + ".png";
            server.put(path, solid_png(40, 59, i < 8 ? RED : BLUE));
            // All ten replies are held, so no cover can arrive before the page is turned.
            server.hold(path);
        }
        Client client;
        App& app = *client.app;
        // Set before signing in, so that the first library page drawn is already the grid with its
        // paging buttons.
        app.library_view().set_grouped(false);
        sign_in(client, server.origin(), QStringLiteral("ann"), QStringLiteral("secret"));
        QTRY_VERIFY2_WITH_TIMEOUT(client.find<QWidget>("sidebar") != nullptr,
                                  qPrintable(sign_in_notice(client)), WAIT_MS);
        QTRY_VERIFY2_WITH_TIMEOUT(!card_covers(client).empty(), "the library view shows no cards", WAIT_MS);
        QVERIFY(server.wait_asked("covers/g0.png"));  // the worker waits for the first page's first cover
        QTest::mouseClick(client.find<QPushButton>("library_next"), Qt::LeftButton);
        // Waits for the new page to be in place and the old one gone before the replies are
        // released, so that each cover arrives after the change of page.
        QTRY_VERIFY_WITH_TIMEOUT(card_covers(client).count("g8") && !card_covers(client).count("g0"),
                                 WAIT_MS);
        for (int i = 0; i < 10; ++i) server.release("covers/g" + std::to_string(i) + ".png");
        QTRY_VERIFY_WITH_TIMEOUT(covers_shown(client, {"g8", "g9"}), WAIT_MS);
        // Red on one of these cards would mean that a cover of the first page had landed on the
        // second.
        for (const auto& [id, label] : card_covers(client))
            QVERIFY(near(label->pixmap().toImage().pixel(100, 148), BLUE, 1));
        // Only g8 and g9 are kept; g0, fetched for a page no longer shown, is not.
        QCOMPARE(app.covers().kept(), std::size_t(2));
        // Starts at 1 because the fetch of g0 had begun before the page was turned. The other
        // seven were still queued and must be dropped without a request.
        for (int i = 1; i < 8; ++i) QCOMPARE(server.count("covers/g" + std::to_string(i) + ".png"), 0);
    }

  private:
    // Removed with everything in it when the test object is destroyed, after the last test.
    QTemporaryDir home;
};

// Supplies main() with a Qt application object, which the widgets need. The class is declared in a
// source file, so the output of moc has to be included after it.
QTEST_MAIN(CoversTest)
#include "covers_test.moc"
