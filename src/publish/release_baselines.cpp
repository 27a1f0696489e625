#include "publish/release_baselines.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "registry/store.hpp"
#include "release/core.hpp"
#include "release/load_targets.hpp"

namespace korvel::publish {

namespace {

Result<void> capture(const std::string& identity, const std::string& landing, stream::EventStream& stream) {
  KORVEL_TRY_ASSIGN(auto registry, registry::load());
  KORVEL_TRY_ASSIGN(auto targets, release::load_release_targets(registry, identity));
  return release::capture_baselines(targets, landing, std::nullopt, stream);
}

}  // namespace

void capture_release_baselines_at_landing(const std::string& identity, const std::string& landing,
                                          stream::EventStream& stream) {
  auto captured = capture(identity, landing, stream);
  if (captured.ok()) return;
  const std::string line = fmt::format("korvel: warning: the release baselines for {} at landing {} were not captured: {}\n",
                                       identity, landing, captured.error().fmt());
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace korvel::publish
