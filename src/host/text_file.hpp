#pragma once
// A long text handed to gh through a file, never in its argument vector: the system limits one
// argument to 128 KiB, and a change request's body or a reply can be longer.

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "error/error.hpp"

namespace korvel::host {

// Texts longer than this go to gh through a file; shorter ones stay arguments, as gh's own
// command line shows them.
inline constexpr std::size_t kLongestArgument = 32 * 1024;
inline bool passed_by_file(std::string_view text) { return text.size() > kLongestArgument; }

// The text in a file of a fresh private directory, removed with it when this goes.
class TextFile {
 public:
  // `what` names the text in the errors ("the body of 12").
  static Result<TextFile> write(std::string_view text, std::string_view what);
  TextFile(TextFile&& o) noexcept : dir_(std::move(o.dir_)), file_(std::move(o.file_)) { o.dir_.clear(); }
  TextFile& operator=(TextFile&&) = delete;
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  ~TextFile();
  const std::filesystem::path& path() const { return file_; }

 private:
  TextFile(std::filesystem::path dir, std::filesystem::path file) : dir_(std::move(dir)), file_(std::move(file)) {}
  std::filesystem::path dir_, file_;
};

}  // namespace korvel::host
