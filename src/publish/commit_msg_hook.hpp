#pragma once
// A title about to land is first judged by the repository's own commit-msg hook, exactly as a
// commit message with that subject would be.

#include <filesystem>
#include <string>

#include "error/error.hpp"

namespace korvel::publish {

// `checkout` is where the branch is checked out, so that the project's tracked hooks are the ones
// the branch carries. Nothing when the hook accepts the subject or no runnable hook exists; gate failed with the
// hook's output when it refuses; the hook runner's error when it cannot start or times out.
Result<void> judge_subject_with_commit_msg_hook(const std::filesystem::path& checkout, const std::string& branch,
                                                const std::string& subject);

}  // namespace korvel::publish
