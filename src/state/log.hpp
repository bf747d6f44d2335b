#pragma once
// The core's one way to note something that went wrong without failing the
// operation (a folder that could not be synced after its rename). Lines are
// "LEVEL:logger:message", the form of the client's log file; they go to
// standard error until the program routes them elsewhere.
#include <functional>
#include <string_view>

namespace oxle {

using LogSink =
    std::function<void(std::string_view level, std::string_view logger, std::string_view message)>;

// Routes every later line to `sink` (empty: back to standard error). Safe
// from any thread; the sink itself is called under a lock, one line at a time.
void set_log_sink(LogSink sink);

// Notes `message` at level "WARNING" for the logger `logger` ("oxle.state").
void log_warning(std::string_view logger, std::string_view message);

}  // namespace oxle
