#include "app/entry.hpp"

#include <cstdio>

#include "error/error.hpp"

namespace korvel::app {

// Placeholder entry until the command-line grammar and dispatcher land.
int run_main(int, char**) {
  Error e = Error::NotImplemented("the command line");
  std::fprintf(stderr, "korvel: %s\n", e.fmt().c_str());
  return e.exit_code();
}

}  // namespace korvel::app
