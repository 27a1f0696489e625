#pragma once
// Where a publication's branch stands and where it goes back to: the read-out finds them, and
// the publication carries them whole from its request down to its landing.

#include <filesystem>

namespace korvel::branch_locate {

struct PublicationCheckouts {
  std::filesystem::path work;         // the clone that holds the branch
  std::filesystem::path worktree;
  std::filesystem::path execution;    // where the branch is handed back to
  std::filesystem::path publication;  // only ever fast-forwarded
  std::filesystem::path holding;
};

}  // namespace korvel::branch_locate
