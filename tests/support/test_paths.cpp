#include "support/test_paths.hpp"

namespace korvel::test_support::paths {
const char* korvel_binary() { return KORVEL_BUILT_BINARY; }
const char* tools_dir() { return KORVEL_BUILT_TOOLS_DIR; }
const char* data_dir() { return KORVEL_SOURCE_DATA_DIR; }
}  // namespace korvel::test_support::paths
