#include "registry/registered_key.hpp"

#include "change_url/repository.hpp"

namespace korvel::registry {

std::optional<std::string> registered_key_ignoring_case(const std::map<std::string, Identity>& identities,
                                                        std::string_view text) {
  for (const auto& [key, identity] : identities)
    if (change_url::equal_ignoring_ascii_case(key, text)) return key;
  return std::nullopt;
}

}  // namespace korvel::registry
