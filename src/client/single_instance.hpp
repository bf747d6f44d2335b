#pragma once
// One running client per data folder. Each instance keeps its own copy of
// the installed record and writes it whole, so two instances on one folder
// would erase each other's records: the first start holds a lock file in the
// data folder and listens on a local socket; a later start hands over to it
// (the running window comes to the front) and ends.
#include <filesystem>
#include <functional>
#include <memory>

#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

namespace oxle {

class SingleInstance : public QObject {
  public:
    // What a start finds for its data folder.
    enum class Outcome {
        first,        // this process is the instance; it holds the lock and listens
        handed_over,  // another instance runs and was asked to come to the front
        unanswered,   // another instance holds the lock but did not answer
        unguarded,    // the lock could not be taken at all (an unwritable folder)
    };

    // Claims `root` (created when missing). Waits at most `patience_ms` for a
    // running instance to answer.
    explicit SingleInstance(const std::filesystem::path& root, int patience_ms = 10000);
    ~SingleInstance() override;

    Outcome outcome() const { return outcome_; }
    // Run on the interface thread each time a later start hands over.
    void on_hand_over(std::function<void()> action) { on_hand_over_ = std::move(action); }
    // The local socket's name for `root`: the same for every spelling of one folder.
    static QString socket_name(const std::filesystem::path& root);

  private:
    bool hand_over(const QDeadlineTimer& deadline);
    void listen();
    void answer();

    std::filesystem::path root_;
    QString name_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer server_;
    std::function<void()> on_hand_over_;
    Outcome outcome_ = Outcome::unguarded;
};

}  // namespace oxle
