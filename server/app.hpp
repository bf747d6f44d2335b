#pragma once
#include "server.hpp"

#include <string>
#include <vector>

namespace oxle::server {

// Reads the command line; throws std::invalid_argument with a usage sentence.
Options parse_arguments(const std::vector<std::string>& args);
extern const char* const USAGE;
extern const char* const VERSION;

// Prepares the data folder, serves until SIGINT or SIGTERM, returns the exit code.
// SIGHUP reopens the log file.
int run(const Options& options);

}  // namespace oxle::server
