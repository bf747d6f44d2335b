#pragma once
// The whole program, from the toolkit's start to the end of its event loop;
// the entry point calls it, and so may a test's own entry point that first
// installs what only tests use (a dialog hook).

namespace oxle {

// Returns the program's exit code.
int run_program(int argc, char** argv);

}  // namespace oxle
