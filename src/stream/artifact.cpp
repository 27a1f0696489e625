#include "stream/artifact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "journal/whole_writes.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "platform/own_file.hpp"
#include "platform/read_file.hpp"
#include "platform/system.hpp"
#include "stream/stream.hpp"
#include "utf8/utf8.hpp"

namespace korvel::stream {

Result<journal::ArtifactRef> store_artifact(std::string_view kind, std::string_view content) {
  const std::string id = "a-" + ids::short_id(ids::unique_suffix());
  KORVEL_TRY_ASSIGN(auto home, home_files::home_dir());
  const auto dir = home / "artifacts";
  KORVEL_TRY(home_files::create_dir_all(dir));
  const std::string text = redact_with_environment(content);
  const auto path = dir / id;
  const int fd = platform::open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return error::io_error_owned(path.string(), "store the artifact at", platform::open_failure_text(-fd));
  journal::Fd file(fd);
  std::string failure;
  if (!journal::write_all(file.get(), text, failure))
    return error::io_error_owned(path.string(), "store the artifact at", failure);
  return journal::ArtifactRef{id, std::string(kind), text.size()};
}

Result<std::string> read_artifact(std::string_view id) {
  if (!ids::is_safe_component(id)) return Error::InvalidInput(records::debug_quote(id) + " is not an artifact id");
  KORVEL_TRY_ASSIGN(auto home, home_files::home_dir());
  const auto path = home / "artifacts" / std::string(id);
  auto missing = [&] { return Error::InvalidInput("no artifact " + records::debug_quote(id) + " is stored"); };
  // A link in an artifact's place would print whatever it leads to.
  platform::FileRead file = platform::read_own_file(path, platform::file_kinds::kArtifact);
  // What lies there in place of an artifact is named rather than taken for a missing one.
  if (file.wrong_kind() || platform::refused_as_link(file))
    return error::io_error_owned(path.string(), "read", file.reason());
  if (!file.ok() || !utf8::valid(file.text)) return missing();
  return std::move(file.text);
}

}  // namespace korvel::stream
