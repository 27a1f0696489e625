#include "workspace/start_point.hpp"

#include "git/refs.hpp"

namespace korvel::workspace {

std::string start_point(const std::filesystem::path& repository, const std::string& base) {
  return git::remote_tracking_ref(repository, base);
}

}  // namespace korvel::workspace
