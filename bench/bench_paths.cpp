#include "bench_paths.hpp"

const char* korvel_bench_binary() { return KORVEL_BUILT_BINARY; }
