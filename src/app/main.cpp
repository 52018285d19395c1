#include "app/start_up.hpp"

int main(int argc, char** argv) { return tw::run_program(argc, argv); }
