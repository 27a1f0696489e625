#pragma once
// What the remote host says about the change request the journals record for a branch: whether
// it merged and, when not, whether it is still open. A merge the host reports is handed back to
// the branch's landing facts, so that the landing evidence can prove it, and (when allowed and
// its head carries the branch tip) recorded as the branch's landing.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/remote_host.hpp"
#include "registry/document.hpp"
#include "retire/evidence.hpp"
#include "retire/verdict_store.hpp"

namespace korvel::retire {

using retire::HostAnswer;

// What the recording of a reported merge is given.
struct ReportedMerge {
  std::string identity;
  std::string branch;
  url::Url change_url;
  std::string id;
  std::string base;
  std::optional<std::string> session;
  std::string tip;
  std::filesystem::path repository;
  retire::MergedChange merged;
  std::optional<std::chrono::sys_time<std::chrono::milliseconds>> merged_at;
};
// Records the landing the host reported; reports its own failures.
using ReportedMergeRecorder = std::function<void(const registry::Registry*, const ReportedMerge&)>;

// The census's part in the consultation.
struct ConsultScope {
  std::string identity;
  const std::vector<records::fold::Recorded>* streams = nullptr;
  const std::vector<workspace::Record>* sessions = nullptr;
  const registry::Registry* registry = nullptr;
  EvidenceScope evidence;
};

struct ConsultOptions {
  const host::HostFactory* hosts = nullptr;  // none: the host is never asked
  bool record_reported_landing = false;
  ReportedMergeRecorder record_reported_merge;  // none: nothing is recorded
};

using ConsultOutcome = std::variant<std::monostate, records::KeepReason, records::UnknownCause>;

struct HostConsultation {
  HostAnswer answer;
  ConsultOutcome outcome;  // monostate: nothing about the change request keeps the branch
};

HostConsultation change_request_evidence(const ConsultScope& scope, const std::string& branch, LandingFacts& facts,
                                         const std::string& tip, const std::optional<std::filesystem::path>& repository,
                                         const ConsultOptions& options, const std::optional<HostAnswer>& known);

// Whether the reported head carries the tip less its content-free commits; false on any failure.
bool head_contains_tip(const git::RepoPair& repo, const std::string& head, const std::string& tip);

}  // namespace korvel::retire
