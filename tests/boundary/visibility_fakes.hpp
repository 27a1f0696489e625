#pragma once
// A host that must not be asked, and a rules declaration that answers one visibility.

#include <memory>
#include <optional>
#include <string_view>

#include "error/error.hpp"
#include "registry/visibility.hpp"

namespace korvel::boundary::test_fakes {

inline registry::HostOpener no_host() {
  return [](std::string_view) -> Result<std::unique_ptr<registry::RemoteHost>> {
    return Error::InvalidInput("no host in tests");
  };
}

inline registry::DeclaredVisibility declared(registry::Visibility v) {
  return [v](const registry::Registry&, const registry::IdentityKey&, std::string_view)
             -> Result<std::optional<registry::Visibility>> { return std::optional<registry::Visibility>(v); };
}

}  // namespace korvel::boundary::test_fakes
