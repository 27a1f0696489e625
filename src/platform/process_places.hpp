#pragma once
// Where the other processes of this user work: their working directories, roots and open
// files, read from the process table. Reading it costs a walk of every process, so callers
// read it once, and only when they are about to judge or remove a place.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace korvel::platform {

struct ProcessPlaces {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  // The working directory, the root when it is not "/", and every open file that has a path.
  std::vector<std::filesystem::path> places;
};

// Every live process of this user but this one and its own children, in no set order. A
// process that ends or turns unreadable while it is read is left out.
std::vector<ProcessPlaces> processes_of_this_user();

// The processes this one descends from, its parent first; the system's first process is not one.
std::vector<std::uint32_t> ancestors_of_this_process();

// Whether `path` is `dir` or lies under it, both taken as absolute and final (links resolved).
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace korvel::platform
