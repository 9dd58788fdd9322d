// Process entry: runtime, logging, command line, start-up.
#include "cli/src/main/app.hpp"

int main(int argc, char** argv) { return vantrel::cli::run_main(argc, argv); }
