#include "stream/artifact.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "journal/fd.hpp"
#include "stream/core_services.hpp"
#include "stream/stream.hpp"
#include "utf8/utf8.hpp"

namespace korvel::stream {

Result<journal::ArtifactRef> store_artifact(std::string_view kind, std::string_view content) {
  const std::string id = "a-" + core::short_id(core::unique_suffix());
  KORVEL_TRY_ASSIGN(auto home, core::home_dir());
  const auto dir = home / "artifacts";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return error::io_error("create", dir.string(), ec);
  const std::string text = redact_with_environment(content);
  const auto path = dir / id;
  journal::Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.fd < 0) return error::io_error_errno("store the artifact at", path.string(), errno);
  std::string failure;
  if (!journal::write_all(file.fd, text, failure))
    return error::io_error_owned(path.string(), "store the artifact at", failure);
  return journal::ArtifactRef{id, std::string(kind), text.size()};
}

Result<std::string> read_artifact(std::string_view id) {
  if (!core::is_safe_component(id)) return Error::InvalidInput(records::debug_quote(id) + " is not an artifact id");
  KORVEL_TRY_ASSIGN(auto home, core::home_dir());
  const auto path = home / "artifacts" / std::string(id);
  auto missing = [&] { return Error::InvalidInput("no artifact " + records::debug_quote(id) + " is stored"); };
  std::string text;
  if (!journal::read_whole_file(path.c_str(), text)) return missing();
  if (!utf8::valid(text)) return missing();
  return text;
}

}  // namespace korvel::stream
