#pragma once
// Loose blobs read straight from their files: the file is read and inflated a piece at a time
// into a buffer of the blob's own size, so that reading a large blob costs its size and no more
// (the library reads the whole compressed file into memory first, then inflates it).

#include <git2.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::native_objects {

// The object directories a repository reads from: its own, then its alternates (and theirs).
std::vector<std::filesystem::path> object_directories(git_repository* repo);

struct LooseBlob {
  std::unique_ptr<char[]> data;
  std::size_t size = 0;
  std::string_view bytes() const { return {data.get(), size}; }
};
struct NotLoose {};  // no loose object of that id (it may be packed), or one that is no blob

// The blob from the first directory holding it loose, NotLoose, or a failure text.
std::variant<LooseBlob, NotLoose, std::string> read_loose_blob(const std::vector<std::filesystem::path>& directories,
                                                               const git_oid& id);

}  // namespace korvel::native_objects
