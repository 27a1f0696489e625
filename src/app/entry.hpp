#pragma once

namespace korvel::app {
// Parses the process arguments, dispatches the one command and returns the exit code.
int run_main(int argc, char** argv);
}  // namespace korvel::app
