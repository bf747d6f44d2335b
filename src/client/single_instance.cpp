#include "client/single_instance.hpp"
#include "client/native_path.hpp"

#include <system_error>

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

namespace oxle {
namespace {

constexpr const char* LOCK_FILE = "instance.lock";
constexpr QByteArrayView REQUEST = "raise\n";
constexpr QByteArrayView ACCEPTED = "raised\n";
constexpr int STEP_MS = 250;

}  // namespace

QString SingleInstance::socket_name(const std::filesystem::path& root) {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::weakly_canonical(root, ec);
    if (ec) folder = root;
    const QByteArray digest =
        QCryptographicHash::hash(path_text(folder).toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("oxle-library-") + QString::fromLatin1(digest.left(32));
}

SingleInstance::SingleInstance(const std::filesystem::path& root, int patience_ms) : root_(root) {
    std::error_code ec;
    std::filesystem::create_directories(root_, ec);
    name_ = socket_name(root_);
    lock_ = std::make_unique<QLockFile>(path_text(root_ / LOCK_FILE));
    // Only an owner that is gone makes the lock stale, however long a live
    // instance has held it; QLockFile tells a crashed owner by its process.
    lock_->setStaleLockTime(0);
    const QDeadlineTimer deadline(patience_ms);
    for (;;) {
        if (lock_->tryLock(0)) {
            outcome_ = Outcome::first;
            listen();
            return;
        }
        if (lock_->error() != QLockFile::LockFailedError) {
            outcome_ = Outcome::unguarded;
            return;
        }
        // The holder may still be starting (locked, not yet listening) or
        // just ending (listening no more, lock about to go): ask again until
        // the deadline, taking the lock if it is freed meanwhile.
        if (hand_over(deadline)) {
            outcome_ = Outcome::handed_over;
            return;
        }
        if (deadline.hasExpired()) {
            outcome_ = Outcome::unanswered;
            return;
        }
        QThread::msleep(50);
    }
}

SingleInstance::~SingleInstance() {
    server_.close();
    if (lock_ && outcome_ == Outcome::first) lock_->unlock();
}

bool SingleInstance::hand_over(const QDeadlineTimer& deadline) {
    QLocalSocket socket;
    socket.connectToServer(name_);
    if (!socket.waitForConnected(STEP_MS)) return false;
    socket.write(REQUEST.data(), REQUEST.size());
    // A running instance answers from its event loop, which may still be
    // busy starting: wait for the answer as long as the start may wait.
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() <= 64) {
        const auto left = deadline.remainingTime();
        if (left <= 0 || !socket.waitForReadyRead(int(left))) break;
        reply += socket.read(64);
    }
    return reply == ACCEPTED.toByteArray();
}

void SingleInstance::listen() {
    // The lock is ours, so a socket left by a crashed instance is stale.
    QLocalServer::removeServer(name_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, [this] { answer(); });
    server_.listen(name_);
}

void SingleInstance::answer() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // A request is one short line; anything longer is not ours.
            if (socket->bytesAvailable() > 64) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine()) return;
            const QByteArray line = socket->readLine();
            if (line != REQUEST.toByteArray()) {
                socket->abort();
                return;
            }
            socket->write(ACCEPTED.data(), ACCEPTED.size());
            socket->flush();
            socket->disconnectFromServer();
            try {
                if (on_hand_over_) on_hand_over_();
            } catch (...) {
                // Bringing the window forward is a courtesy; it never ends the instance.
            }
        });
    }
}

}  // namespace oxle
