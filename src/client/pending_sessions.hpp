#pragma once
// The server sessions of sign-ins still on their way. The exit signs out the
// current session; a sign-in that is still running then would obtain a
// session that nothing ever uses or ends, because its result is never
// delivered once the poll loop has stopped. Each sign-in is noted here while
// it runs: the exit signs out every noted one, and a sign-in that obtains
// its session after the exit began signs it out itself.
#include <memory>
#include <mutex>
#include <vector>

namespace oxle {

class Transport;

class PendingSessions {
  public:
    // Interface thread, before the sign-in's background call starts.
    void begin(const std::shared_ptr<Transport>& net);
    // Background thread, once the sign-in holds its session. False when the
    // exit has begun: the session has then been signed out here.
    bool obtained(const std::shared_ptr<Transport>& net);
    // Interface thread, once the sign-in's result was taken or refused.
    void end(const std::shared_ptr<Transport>& net);
    // At exit: from now on every obtained session is signed out; returns the
    // transports of the sign-ins still on their way, for the exit to sign out.
    std::vector<std::shared_ptr<Transport>> exiting();

  private:
    std::mutex lock_;
    bool exiting_ = false;
    std::vector<std::shared_ptr<Transport>> running_;
};

}  // namespace oxle
