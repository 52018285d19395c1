#pragma once
// Start-up: command line, parameters, device selection, the mapping run and the exit status.
namespace tw {

// Runs the whole program and returns its exit status.
int run_program(int argc, char** argv);

}  // namespace tw
