#pragma once
// What one repository identity releases: the host's rule in releases.yml laid over the
// repository's own release-targets.toml, read from its publication checkout at the base.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error/error.hpp"
#include "registry/document.hpp"
#include "release/release_answers.hpp"

namespace korvel::release {

// The checkout when it has its origin's default branch checked out, else why script probes
// cannot run there. Never an error.
std::variant<std::filesystem::path, std::string> script_probe_checkout(
    const std::optional<std::filesystem::path>& checkout);

Result<ReleaseTargets> load_release_targets(const registry::Registry& registry, std::string_view repository);

// The one target a command asks about: the requested name, else the default target.
Result<const ValidatedTarget*> choose_target(const ReleaseTargets& targets, const std::optional<std::string>& requested);

// "this repository's declaration names no probe, ..." for a declared target without a probe,
// with the whole acknowledge command: the work's reference when it is known, else <REFERENCE>,
// and <VERSION> for the version the person released.
std::string acknowledge_action(std::string_view target, const std::optional<std::string>& reference = std::nullopt);

}  // namespace korvel::release
