#pragma once
// One fuzz target: a function of one input, which must neither crash nor break what it checks
// (it calls std::abort for that). Built for libFuzzer (scripts/fuzz: clang with the address and
// undefined-behaviour sanitizers) it is LLVMFuzzerTestOneInput; built with the program's own
// compiler it joins the replay driver (fuzz/driver.cpp), which runs a target over its seed corpus
// and then over a fixed number of inputs mutated from it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace korvel::fuzz {

using Target = void (*)(std::string_view input);
// Adds a target to the driver's list; gives true, for a static initializer.
bool add_target(const char* name, Target target);

// Where a broken promise is told: standard error, which the replay driver keeps for this while
// the targets' own warnings go nowhere.
inline int report_fd = 2;

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  dprintf(report_fd, "fuzz: %s:%d: %s does not hold\n", file, line, what);
  std::abort();
}

}  // namespace korvel::fuzz

#if defined(KORVEL_LIBFUZZER)
#define KORVEL_FUZZ_TARGET(name)                                                            \
  static void korvel_fuzz_##name(std::string_view input);                                  \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {      \
    korvel_fuzz_##name(std::string_view(reinterpret_cast<const char*>(data), size));       \
    return 0;                                                                               \
  }                                                                                         \
  static void korvel_fuzz_##name(std::string_view input)
#else
#define KORVEL_FUZZ_TARGET(name)                                                            \
  static void korvel_fuzz_##name(std::string_view input);                                  \
  [[maybe_unused]] static const bool korvel_fuzz_added_##name =                            \
      korvel::fuzz::add_target(#name, &korvel_fuzz_##name);                                 \
  static void korvel_fuzz_##name(std::string_view input)
#endif

// What a target checks beyond not crashing: a broken promise ends the run, as a crash does.
#define KORVEL_FUZZ_CHECK(condition) \
  do {                               \
    if (!(condition)) korvel::fuzz::broken(#condition, __FILE__, __LINE__); \
  } while (0)
