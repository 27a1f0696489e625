// The TOML reader's out-of-line parts, built once for the whole program: the
// system library is built with exceptions, and this program reads TOML without them.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
