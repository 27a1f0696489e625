#pragma once
// The body of a pipe reader thread: drains one pipe of a child without ever blocking
// in a read, and stops once told to, after taking what was waiting at that moment.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd.hpp"

namespace korvel::processes {

// What a reader gives back: the bytes in order, and a note when reading failed.
struct PipeOutput {
  std::string bytes;
  std::optional<std::string> failure;
  std::uint64_t cut = 0;  // bytes read past the kept head, and dropped
};

// Reads until end of file, or until `stop` is set and the bytes waiting when it was first
// seen have been taken (a grandchild that keeps the pipe open, quiet or writing, cannot
// hold the reader). With `keep`, only the first `keep` bytes are kept: the rest is still read,
// so the child never blocks, but counted and dropped. Closes the pipe on return.
// With `sink`, every chunk read is handed to it instead, and nothing is kept. `overflowed`, when
// given, is set as soon as a byte past the kept head is read.
using PipeSink = std::function<void(std::string_view)>;
PipeOutput drain_pipe(const std::atomic<bool>& stop, platform::Fd pipe, std::optional<std::size_t> keep = std::nullopt,
                      const PipeSink* sink = nullptr, std::atomic<bool>* overflowed = nullptr);

}  // namespace korvel::processes
