// `register` and `resolve`: what the program knows of a repository and the policy it gets.

#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/handlers.hpp"
#include "app/repos_handler.hpp"
#include "boundary/boundary_check.hpp"
#include "host/github_host.hpp"
#include "policy/apply.hpp"
#include "policy/registry_commands.hpp"
#include "publish/publication_utils.hpp"
#include "records/json.hpp"
#include "registry/store.hpp"
#include "registry/unicode_text.hpp"

namespace korvel::app {

HandlerResult register_command(const cli::RegisterArgs& args) {
  std::optional<std::string> origin;
  if (args.origin) origin = args.origin->href();
  KORVEL_TRY_ASSIGN(policy::RegisterAnswer answer,
                    policy::register_checkout(args.path.string(), origin, host::visibility_opener(),
                                              boundary::rules_declared_visibility()));
  const registry::ResolvedRepository& repo = answer.repository;
  const policy::PublicationSettings& s = answer.policy;
  const registry::MergePathGate& gate = answer.merge_path;
  note_done(fmt::format("the checkout was registered all the same, as {} with the alias {}", repo.identity, repo.alias));
  write_out(stdout, repo.identity + "\n");
  write_out(stdout, "  alias: " + repo.alias + "\n");
  write_out(stdout, fmt::format("  publication: {} (from {})\n", records::word(s.publication), s.publication_source));
  write_out(stdout, fmt::format("  approvals: {} (from {})\n", records::word(s.approvals), s.approvals_source));
  write_out(stdout, "  gate: " + repo.gate + "\n");
  write_out(stdout, "  merge-path coverage: " + gate_text(gate) + "\n");
  // An identity on no host lands only locally: a policy that opens change requests leaves it nothing.
  if (s.publication != records::MergePolicy::LocalDirect) {
    auto hosted = publish::remote_host_for_identity(repo.identity);
    if (!hosted.ok() && hosted.error().kind() == ErrorKind::InvalidInput)
      write_out(stderr, fmt::format("korvel: warning: {} is not a hosted repository, so it publishes only with "
                                    "local-direct, and its publication here is {}, which it cannot publish with: {}\n",
                                    repo.identity, records::word(s.publication),
                                    publish::local_direct_way(repo.identity)));
  }
  if (std::holds_alternative<registry::NoGate>(gate))
    write_out(stderr,
              "korvel: warning: nothing on this identity's merge path runs a gate, so a publication is unproven. "
              "Install an executable pre-push hook.\n");
  return ExitByte{0};
}

HandlerResult resolve(const std::string& text, const CommandContext& context) {
  auto through_operations = [&](const std::string& t) -> Result<void> {
    KORVEL_TRY(context.operations.resolve_repository(t));
    return ok();
  };
  KORVEL_TRY_ASSIGN(policy::ResolveAnswer answer, policy::resolve_command(through_operations, text));
  const registry::ResolvedRepository& repo = answer.repository;
  const policy::PublicationSettings& p = answer.policy;
  records::Object o;
  auto add = [&](const char* key, std::string value) { o.push_back(records::Member{key, records::Value(std::move(value))}); };
  add("identity", repo.identity);
  add("alias", repo.alias);
  add("origin", repo.origin);
  add("publication", std::string(records::word(p.publication)));
  add("approvals", std::string(records::word(p.approvals)));
  add("gate", repo.gate);
  add("publication_checkout", registry::lossy_utf8(repo.checkout));
  write_out(stdout, records::to_compact(records::Value(std::move(o))) + "\n");
  return ExitByte{0};
}

}  // namespace korvel::app
