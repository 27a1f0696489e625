#include "boundary/publication.hpp"

#include "registry/identity_key.hpp"

namespace korvel::boundary {

// Until the history scan is built the scan finds nothing.
ScanResult scan_publication(const PublicationInput&, const TermScope&) { return {}; }

Result<void> check_publication(const registry::HostOpener& host, std::string_view destination,
                               const PublicationInput& publication, const TermScope& scope,
                               const registry::DeclaredVisibility& declared) {
  std::string key = registry::parse_identity_key(destination).key;
  KORVEL_TRY_ASSIGN(bool is_public, registry::treated_as_public(host, key, declared));
  if (!is_public) return ok();
  ScanResult scan = scan_publication(publication, scope);
  write_diagnostics("publication", scan.verdict.kind, scan.stats);
  return refusal_with_evidence(scan.verdict, scan.findings);
}

}  // namespace korvel::boundary
