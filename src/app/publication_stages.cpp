#include "app/publication_stages.hpp"

#include "publish/publication_utils.hpp"
#include "registry/store.hpp"
#include "standings/stream_head_records.hpp"
#include "status/work_status.hpp"

namespace korvel::app {

publish::PublicationStages with_program_stages(publish::PublicationStages given) {
  if (!given.catch_up) {
    given.catch_up = [](const publish::PublicationRequest& request, stream::EventStream* stream) {
      // Read for its effect only: a change request of this branch that the host reports merged is
      // recorded as landed before the branch is published again. No failure here stops publishing.
      // A repository on no host this program reaches has no host to report anything: the whole
      // report (every copy of the branch in every session) would be read for nothing.
      if (!publish::remote_host_for_identity(request.identity).ok()) return;
      auto registry = registry::load();
      if (!registry.ok()) return;
      (void)status::assemble_work_status(*registry, request.branch, request.identity, request.hosts, stream);
    };
  }
  if (!given.recorded_head)
    given.recorded_head = [](std::string_view url) { return standings::read_head_records(url); };
  return given;
}

}  // namespace korvel::app
