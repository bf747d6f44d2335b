#pragma once
// The two failure kinds that cross every subsystem. Each carries one
// user-facing sentence that the interface shows unchanged.
#include <stdexcept>
#include <string>

namespace oxle {

// A server call failed. `status` is the HTTP status of the failed reply,
// or 0 when no reply came from the server.
class ApiError : public std::runtime_error {
  public:
    ApiError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
    int status;
};

// Raised at a job checkpoint after the user asked to cancel. It passes through
// every request and transfer routine unchanged.
class Cancelled : public std::runtime_error {
  public:
    explicit Cancelled(const std::string& message = "Cancelled by you.") : std::runtime_error(message) {}
};

}  // namespace oxle
