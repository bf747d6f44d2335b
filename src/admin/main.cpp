// Program entry.
#include "admin/program.hpp"

// Passes the arguments on and exits with the code run_program returns.
int main(int argc, char** argv) {
    return oxle::run_program(argc, argv);
}
