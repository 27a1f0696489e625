#pragma once
// Where the tests find the korvel executable, their helper programs and their data. The paths
// are compiled into one source of the support library alone, so that every other test source
// compiles to the same object in any checkout and the compiler cache serves them all.
namespace korvel::test_support::paths {
const char* korvel_binary();
const char* tools_dir();
const char* data_dir();
}  // namespace korvel::test_support::paths

#define KORVEL_BINARY (::korvel::test_support::paths::korvel_binary())
#define KORVEL_TEST_TOOLS_DIR (::korvel::test_support::paths::tools_dir())
#define KORVEL_TEST_DATA_DIR (::korvel::test_support::paths::data_dir())
