#pragma once
// A home with one registered repository (the session world) whose release targets are declared
// in the home's release-targets file: shell targets whose probe runs a script the test rewrites
// between runs, and human-step targets. Beside it, a named stand-in for the work status.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ids/ids.hpp"
#include "journal/kinds.hpp"
#include "release/work_status_source.hpp"
#include "stream/reader.hpp"
#include "stream/stream.hpp"
#include "support/session_world.hpp"

namespace korvel::test_support {

class ReleaseWorld : public SessionWorld {
 public:
  // One item of the `targets:` list: a shell target running `probe_script(name)`.
  std::string shell_target(const std::string& name, unsigned timeout_seconds = 10) const {
    return "      - {name: " + name + ", style: automated, probe: {shell: 'sh " + probe_script(name).string() +
           "', timeout_seconds: " + std::to_string(timeout_seconds) + "}}\n";
  }
  static std::string human_target(const std::string& name, const std::string& action) {
    return "      - {name: " + name + ", style: human-step, action: '" + action + "'}\n";
  }

  // Declares `items` (from the two builders above) as the targets of the world's identity.
  void declare(const std::string& items, const std::string& default_target = "") const {
    std::string text = "version: 1\ndefault: {adoption: fast}\nrepositories:\n  - match: {owner: acme, name: tool}\n";
    if (!default_target.empty()) text += "    default_target: " + default_target + "\n";
    text += "    targets:\n" + items;
    write_file(home.path() / "releases.yml", text);
  }

  std::filesystem::path probe_script(const std::string& target) const {
    return probes.path() / ("probe-" + target + ".sh");
  }
  // What the target's probe runs next (a piece of `sh`).
  void set_probe(const std::string& target, const std::string& script) const {
    write_file(probe_script(target), script + "\n");
  }

  std::filesystem::path record_file() const { return home.path() / "releases" / "example.com-acme-tool.json"; }
  std::string record_text() const {
    return std::filesystem::exists(record_file()) ? read_file(record_file()) : std::string();
  }
  void write_record(const std::string& json) const { write_file(record_file(), json); }

  static std::string release_stream() { return "releases-" + ids::short_id(kWorldIdentity); }

  // The kinds of the events a stream holds, in order (none when it does not exist).
  static std::vector<std::string> event_kinds(const std::string& stream) {
    std::vector<std::string> kinds;
    for (const auto& e : events(stream)) kinds.push_back(e.kind);
    return kinds;
  }
  static std::vector<journal::Envelope> events(const std::string& stream) {
    std::vector<journal::Envelope> out;
    if (!std::filesystem::exists(*stream::stream_path(stream))) return out;
    auto reader = stream::open_event_reader(stream, std::nullopt);
    EXPECT_TRUE(reader.ok()) << reader.error().fmt();
    if (!reader.ok()) return out;
    auto lines = stream::read_events(*reader);
    EXPECT_TRUE(lines.ok()) << lines.error().fmt();
    if (!lines.ok()) return out;
    for (const auto& l : *lines)
      if (l.event) out.push_back(l.event->envelope);
    return out;
  }
  static std::size_t count_of(const std::string& stream, const std::string& kind) {
    std::size_t n = 0;
    for (const auto& k : event_kinds(stream)) n += k == kind;
    return n;
  }

  // Records the landing of a session's work the way publishing does: a change-merged event in
  // the session's own stream.
  static void land(const std::string& token, const std::string& commit) {
    auto s = stream::open(token);
    ASSERT_TRUE(s.ok()) << s.error().fmt();
    records::Value payload = records::Value::object();
    payload.push_member("url", records::Value("https://example.com/acme/tool/pull/7"));
    payload.push_member("sha", records::Value(commit));
    payload.push_member("landed_at", records::Value(nullptr));
    payload.push_member("landing", records::Value(commit));
    stream::record_operation_event(*s, journal::EventKind::ChangeMerged, journal::Phase::Review, std::move(payload), {},
                                   journal::EventOutcome::none());
  }

  TempDir probes{"korvel-probes"};
};

// The work status of every reference is the one the test set.
class FakeWorkStatus final : public release::WorkStatusSource {
 public:
  FakeWorkStatus() { release::set_work_status_source(this); }
  ~FakeWorkStatus() override { release::set_work_status_source(nullptr); }
  FakeWorkStatus(const FakeWorkStatus&) = delete;
  FakeWorkStatus& operator=(const FakeWorkStatus&) = delete;

  Result<release::WorkStatus> assemble(const registry::Registry&, const std::string& reference,
                                       const host::HostFactory*) const override {
    release::WorkStatus w = work;
    w.reference = reference;
    return w;
  }

  release::WorkStatus work{"", kWorldIdentity, "feature", std::nullopt, release::NotLanded{}, {}, std::nullopt,
                           std::nullopt, std::nullopt, {}};
};

}  // namespace korvel::test_support
