#include "status/streams.hpp"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "home_files/home_files.hpp"
#include "utf8/utf8.hpp"

namespace korvel::status {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEnding = ".ndjson";

std::string lossy(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) utf8::append(out, utf8::next(s, i));
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Result<StreamListing> read_event_streams(std::vector<std::string>& warnings) {
  KORVEL_TRY_ASSIGN(const fs::path home, home_files::home_dir());
  const fs::path dir = home / "streams";
  StreamListing listing;
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    const int err = errno;
    if (err == ENOENT) return listing;
    warnings.push_back(fmt::format(
        "the event streams at {} could not be listed ({}), so nothing any session recorded is in this report",
        dir.string(), error::os_error_text(err)));
    listing.incomplete = true;
    return listing;
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (!entry) {
      if (errno != 0) {
        warnings.push_back(fmt::format(
            "an entry of the event streams at {} could not be read ({}), so whatever session it belongs to is not in "
            "this report",
            dir.string(), error::os_error_text(errno)));
        listing.incomplete = true;
      }
      break;
    }
    std::string_view name(entry->d_name);
    if (name.size() <= kEnding.size() || !name.ends_with(kEnding)) continue;
    names.push_back(lossy(name.substr(0, name.size() - kEnding.size())));
  }
  handle.reset();
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::size_t before = warnings.size();
    Recorded summary = fold_event_stream(dir, name, warnings);
    summary.gaps = warnings.size() > before;
    listing.summaries.push_back(std::move(summary));
  }
  return listing;
}

}  // namespace korvel::status
