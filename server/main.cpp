// oxle-library-server: the reference library server.
#include "app.hpp"

#include <iostream>

// The exit code is 2 for arguments that do not parse, 1 for an exception that escapes run(), 0 for
// help and version, and otherwise whatever run() returns.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    oxle::server::Options options;
    try {
        options = oxle::server::parse_arguments(args);
    } catch (const std::invalid_argument& error) {
        std::cerr << "oxle-library-server: " << error.what() << "\n" << oxle::server::USAGE;
        return 2;
    }
    // Help is tested first, so with both flags set only the usage text is printed.
    if (options.help) {
        std::cout << "oxle-library-server: the reference server of Oxle Library.\n" << oxle::server::USAGE;
        return 0;
    }
    if (options.version) {
        std::cout << "oxle-library-server " << oxle::server::VERSION << "\n";
        return 0;
    }
    try {
        return oxle::server::run(options);
    } catch (const std::exception& error) {
        std::cerr << "oxle-library-server: " << error.what() << "\n";
        return 1;
    }
}
