/*
 * Fills a table of callbacks for later use, so building it runs none of them; only the reclaim
 * needs a lambda, which turns its publishing flag into the publications or recoveries family.
 */
#include "app/program_read_out_services.hpp"

#include "publish/change_base.hpp"
#include "publish/run_root_lease.hpp"
#include "sweep/command.hpp"
#include "sweep/run_clone_examination.hpp"

namespace korvel::app {

branch_locate::ReadOutServices read_out_services() {
  branch_locate::ReadOutServices s;
  s.reclaim_before_run = [](bool publishing) -> Result<void> {
    return sweep::reclaim_before_run(publishing ? sweep::kPublications : sweep::kRecoveries);
  };
  s.claim_publication_run_root = publish::claim_publication_run_root;
  s.base_contains_commit = publish::base_carries_change_below;
  s.examine_run_clone = sweep::examine_released_run_clone;
  return s;
}

}  // namespace korvel::app
