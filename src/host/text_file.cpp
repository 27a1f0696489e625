#include "host/text_file.hpp"

#include <fmt/format.h>

#include "platform/scratch_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

namespace korvel::host {

Result<TextFile> TextFile::write(std::string_view text, std::string_view what) {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return Error::InvalidInput(fmt::format("could not create a scratch directory to hand {} to gh: {}", what,
                                           error::os_error_text(ec.value())));
  }
  // Named after this process, so that the next body handed over removes one a killed korvel left.
  platform::MadeScratchDir dir = platform::make_owned_scratch_dir(tmp, "korvel-body");
  if (dir.path.empty()) {
    return Error::InvalidInput(fmt::format("could not create a scratch directory to hand {} to gh: {}", what,
                                           error::os_error_text(dir.error)));
  }
  TextFile made(dir.path, dir.path / "body.md");
  std::ofstream out(made.file_, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) {
    return Error::InvalidInput(fmt::format("cannot write {} to {}: {}", what, made.file_.string(),
                                           error::os_error_text(errno ? errno : EIO)));
  }
  return made;
}

TextFile::~TextFile() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace korvel::host
