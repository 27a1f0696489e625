// toml++'s compiled part, in the one translation unit its non-header-only mode asks for.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
