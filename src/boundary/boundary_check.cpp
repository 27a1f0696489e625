#include "boundary/boundary_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>

#include "boundary/derive/derive.hpp"
#include "boundary/matcher/matcher.hpp"
#include "boundary/scope/scope.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "policy/rules.hpp"
#include "records/json.hpp"
#include "text/quote.hpp"
#include "registry/identity_key.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"

namespace korvel::boundary {
namespace {

std::uint64_t micros(std::chrono::nanoseconds d) { return static_cast<std::uint64_t>(d.count()) / 1000; }

Result<void> write_all(int fd, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return error::io_error_errno("write", path, n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

registry::DeclaredVisibility rules_declared_visibility() {
  return [](const registry::Registry& reg, const registry::IdentityKey& key,
            std::string_view checkout) -> Result<std::optional<registry::Visibility>> {
    KORVEL_TRY_ASSIGN(policy::LoadedRules loaded, policy::load_rules(reg));
    policy::ResolvedPolicy p = policy::resolve_policy(loaded.rules, loaded.path, key, checkout);
    if (!p.visibility) return std::optional<registry::Visibility>();
    return std::optional<registry::Visibility>(*p.visibility == records::DeclaredVisibility::Public
                                                   ? registry::Visibility::Public
                                                   : registry::Visibility::Private);
  };
}

std::string evidence_json(const Findings& findings) {
  records::JsonWriter w(records::JsonWriter::Style::Pretty);
  w.begin_array();
  for (const BoundaryFinding& f : findings) {
    w.begin_object();
    if (const auto* t = std::get_if<TermFinding>(&f)) {
      w.key("kind"), w.string("term");
      w.key("surface"), w.string(surface_word(t->surface));
      w.key("at"), w.string(t->at);
      if (t->reading) w.key("reading"), w.string(*t->reading);
      w.key("rule");
      w.begin_object();
      w.key("term"), w.string(t->term);
      w.key("mode"), w.string(mode_word(t->mode));
      w.key("case_sensitive"), w.boolean(t->case_sensitive);
      w.end_object();
      w.key("identity"), w.string(t->identity);
    } else {
      const auto& u = std::get<UnavailableEntry>(f);
      w.key("kind"), w.string("unavailable");
      w.key("reason"), w.string(reason_word(u.reason));
      if (u.identity) w.key("identity"), w.string(*u.identity);
      w.key("detail"), w.string(u.detail);
    }
    w.end_object();
  }
  w.end_array();
  return std::move(w).take();
}

namespace {

// The evidence text written whole to a new file of the evidence directory.
Result<std::filesystem::path> write_evidence_text(const std::string& text) {
  KORVEL_TRY_ASSIGN(std::filesystem::path home, home_files::home_dir());
  std::filesystem::path dir = home / "boundary" / "evidence";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error::InvalidInput(fmt::format("cannot create {}: {}", dir.string(), error::os_error_text(ec.value())));
  // What the evidence holds stays private to this user.
  ::chmod((home / "boundary").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  std::filesystem::path path = dir / (ids::unique_suffix() + ".json");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return error::io_error_errno("write", path.string(), errno);
  Result<void> written = write_all(fd, text, path.string());
  ::close(fd);
  // Half a record is no evidence: a write that cannot finish leaves none.
  if (!written) ::unlink(path.c_str());
  KORVEL_TRY(written);
  return path;
}

constexpr std::string_view kNothingWritten = ". Nothing was written to the remote";

// What ends every refusal and undecided check: what was not done, and where the evidence is.
std::string ending(const Result<std::filesystem::path>& evidence) {
  return std::string(kNothingWritten) +
         (evidence ? fmt::format("; what it found is recorded privately at {}, on this host only", evidence->string())
                   : "; what it found could not be recorded privately: " + evidence.error().fmt());
}

}  // namespace

Result<std::filesystem::path> write_evidence(const Findings& findings) {
  return write_evidence_text(evidence_json(findings));
}

std::string diagnostics_line(std::string_view check, VerdictKind verdict, const BoundaryStats& s) {
  return fmt::format(
      "{{\"check\":{},\"verdict\":\"{}\",\"total_us\":{},\"derivation_us\":{},\"diff_us\":{},\"matcher_build_us\":{},"
      "\"matching_us\":{},\"terms\":{},\"identities\":{},\"commits\":{},\"paths\":{},\"bytes\":{}}}\n",
      records::to_compact(records::Value(check)), verdict_word(verdict), micros(s.total), micros(s.derivation),
      micros(s.diff), micros(s.matcher_build), micros(s.matching), s.terms, s.identities, s.commits, s.paths, s.bytes);
}

namespace {

// What stands at a path that is not a regular file, in the words of a warning.
std::string_view not_regular(mode_t mode) {
  if (S_ISDIR(mode)) return "it is a directory, not a regular file";
  if (S_ISFIFO(mode)) return "it is a FIFO, not a regular file";
  if (S_ISCHR(mode)) return "it is a character device, not a regular file";
  if (S_ISBLK(mode)) return "it is a block device, not a regular file";
  if (S_ISSOCK(mode)) return "it is a socket, not a regular file";
  return "it is not a regular file";
}

}  // namespace

void write_diagnostics(std::string_view check, VerdictKind verdict, const BoundaryStats& stats) {
  const char* target = std::getenv("KORVEL_BOUNDARY_DIAGNOSTICS");
  if (!target || !*target) return;
  std::string line = diagnostics_line(check, verdict, stats);
  std::string why;
  auto judge = [&](const struct stat& st) {
    if (!S_ISREG(st.st_mode)) why = not_regular(st.st_mode);
    return why.empty();
  };
  // Only a regular file (or none, which is created) takes the line: a FIFO would hold the check
  // until someone reads it, and a device may do what it likes with the bytes. Judged before the
  // opening, never waiting in it, and judged again on what was opened.
  struct stat st {};
  if (::stat(target, &st) != 0 || judge(st)) {
    int fd = ::open(target, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
      why = error::os_error_text(errno);
    } else {
      if (::fstat(fd, &st) != 0) why = error::os_error_text(errno);
      else if (judge(st)) {
        // One write per line keeps the lines of concurrent checks whole.
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n != static_cast<ssize_t>(line.size())) why = error::os_error_text(n < 0 ? errno : EIO);
      }
      ::close(fd);
    }
  }
  if (!why.empty())
    std::fprintf(stderr, "korvel: warning: the boundary diagnostics could not be written to %s: %s\n",
                 text::escaped_controls(target).c_str(), why.c_str());
}

Result<void> refusal_with_evidence(const BoundaryVerdict& verdict, const Findings& findings) {
  std::optional<std::string> sentence = verdict_message(verdict);
  if (!sentence) return ok();
  std::string message = *sentence + ending(write_evidence(findings));
  for (const BoundaryFinding& f : findings)
    if (const auto* u = std::get_if<UnavailableEntry>(&f); u && u->hint) {
      message += ". " + *u->hint;
      break;
    }
  if (verdict.kind == VerdictKind::Refuse) return Error::GateFailed(std::move(message)).with_cause(ErrorCause::BoundaryRefused);
  return Error::InvalidInput(std::move(message)).with_cause(ErrorCause::BoundaryRefused);
}

Error destination_refusal(std::string_view sentence, std::string_view identity, std::string_view detail) {
  records::JsonWriter w(records::JsonWriter::Style::Pretty);
  w.begin_array();
  w.begin_object();
  w.key("kind"), w.string("destination");
  w.key("identity"), w.string(identity);
  w.key("detail"), w.string(detail);
  w.end_object();
  w.end_array();
  return Error::GateFailed(std::string(sentence) + ending(write_evidence_text(std::move(w).take())))
      .with_cause(ErrorCause::BoundaryRefused);
}

std::string saying_before_ending(std::string_view message, std::string_view clause) {
  const std::size_t at = message.rfind(kNothingWritten);
  if (at == std::string_view::npos) return fmt::format("{}; {}", message, clause);
  return fmt::format("{}; {}{}", message.substr(0, at), clause, message.substr(at));
}

Result<void> check_fields(const registry::HostOpener& host, std::string_view destination, const Fields& fields,
                          const TermScope& scope, const registry::DeclaredVisibility& declared) {
  // Texts go to the host the destination lives on: its parts are those of its registered origin,
  // so that a host without a "." is not taken for a path.
  KORVEL_TRY_ASSIGN(const registry::Registry reg, registry::load());
  const registry::IdentityKey key = registry::identity_key_of(reg, destination);
  KORVEL_TRY_ASSIGN(bool is_public, registry::treated_as_public(host, key, declared));
  if (!is_public) return ok();
  auto start = std::chrono::steady_clock::now();
  Findings findings;
  BoundaryVerdict verdict;
  BoundaryStats stats;
  const RecordedPublic recheck{&host, key.key};
  Derivation d = derive::derive_terms(scope, &recheck);
  if (auto* f = std::get_if<DerivationFailure>(&d)) {
    findings.push_back(as_entry(*f));
    verdict = BoundaryVerdict::unavailable(f->reason);
  } else {
    const DerivedTerms& terms = std::get<DerivedTerms>(d);
    stats.derivation = since(start);
    stats.terms = terms.terms.size();
    stats.identities = terms.identity_count;
    auto built = TermMatcher::build(terms);
    if (auto* u = std::get_if<UnavailableEntry>(&built)) {
      findings.push_back(*u);
      verdict = BoundaryVerdict::unavailable(Unavailability::Matcher);
    } else {
      const TermMatcher& m = std::get<TermMatcher>(built);
      for (const auto& [surface, text] : fields)
        for (std::uint64_t i : m.search(text)) {
          findings.push_back(scope::term_finding(terms, surface, std::string(surface_word(surface)), i));
          if (verdict.kind == VerdictKind::Pass) verdict = BoundaryVerdict::refuse(surface);
        }
    }
  }
  stats.total = since(start);
  write_diagnostics("fields", verdict.kind, stats);
  return refusal_with_evidence(verdict, findings);
}

}  // namespace korvel::boundary
