#pragma once
// What the release verbs need to know about a piece of work: its identity, branch, stream and
// landing, answered through a source the layers above put in (the program's is the status
// subsystem's work status assembly: every copy of the branch on this host, the journal, and the
// host when one is given).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "host/remote_host.hpp"
#include "registry/document.hpp"

namespace korvel::release {

struct NotLanded {};
// Nothing records a landing commit, yet history does not rule a landing out. `found` says what
// the base was found to carry of the work ("the base already carries what it changed" only where
// that was read).
struct Unrecorded {
  std::string found;
};
struct Landed {
  std::string commit;
  // Set when the landing was learnt after the publication that made it had ended.
  std::optional<std::string> late_change_url;
};
using WorkLanding = std::variant<NotLanded, Unrecorded, Landed>;

struct WorkStatus {
  std::string reference;
  std::string identity;
  std::string branch;
  std::optional<std::string> stream;  // the journal stream that records the work
  WorkLanding landing;
  std::vector<std::string> unreadable_copies;
  // Where the work's history can be read (a directory, and an extra object store), if anywhere.
  std::optional<std::filesystem::path> history_dir;
  std::optional<std::filesystem::path> history_store;
  // Set when the host was asked what became of the work's change request and could not answer:
  // then no copy here can say that it did not land.
  std::optional<std::string> host_unanswered;
  // What else the assembly has to say that is no unreadable copy: said as a warning.
  std::vector<std::string> notes;
};

class WorkStatusSource {
 public:
  virtual ~WorkStatusSource() = default;
  // `hosts` is null when the host must not be asked.
  virtual Result<WorkStatus> assemble(const registry::Registry& registry, const std::string& reference,
                                      const host::HostFactory* hosts) const = 0;
};

// The source the commands use: the one a test put in place, else the program's. The program's
// is the status layer's assembly, which the entry puts in; with neither, every reference is
// refused.
const WorkStatusSource& work_status_source();
void set_work_status_source(const WorkStatusSource* source);  // nullptr restores the program's
void set_program_work_status_source(const WorkStatusSource* source);

}  // namespace korvel::release
