// Fuzz targets: what git prints, read by the git layer. git_output hands the input to the readers
// of git's fixed formats as it stands; git_answers has a stand-in git first on the search path
// print it to every question, so that the wrappers read it as the answer of a real run (two
// questions an input, chosen by it).
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "scratch_home.hpp"

#include "git/commit_kinds.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/readers.hpp"
#include "git/refs.hpp"
#include "git/scans.hpp"
#include "git/worktrees.hpp"

KORVEL_FUZZ_TARGET(git_output) {
  using namespace korvel;
  const trailers::TrailerKeys keys = trailers::TrailerKeys::defaults();
  (void)git::name_and_id_lines(input);
  (void)git::rejected_ref_names(input);
  for (const auto& [id, message] : git::log_message_records(input)) {
    (void)git::stack_base_declarations(message, keys);
    (void)git::change_base_values(message, keys);
    (void)git::marks_a_step(message, keys);
    (void)git::conventional_commit_kind(git::first_line(message));
  }
  (void)git::commit_tree_pairs(input);
  (void)git::trailer_values(input, keys.landed_commit_key);
  (void)git::is_marked_incomplete(input, keys);
  (void)git::parse_worktree_porcelain(input);
  (void)git::whitespace_cleaned(input);
  (void)git::nul_fields(input);
  (void)git::split_lines(input);
}

KORVEL_FUZZ_TARGET(git_answers) {
  using namespace korvel;
  const trailers::TrailerKeys keys = trailers::TrailerKeys::defaults();
  static const std::filesystem::path answer = fuzz::scratch_home() / "git-answer";
  static const std::filesystem::path repo = fuzz::scratch_home() / "repo";
  static const bool stand_in = [] {
    // The stand-in answers as git, first on the search path.
    const auto bin = fuzz::scratch_home() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(KORVEL_FUZZ_STAND_IN, bin / "git");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    ::setenv("KORVEL_FUZZ_ANSWER", answer.c_str(), 1);
    std::filesystem::create_directories(repo);
    return true;
  }();
  (void)stand_in;
  fuzz::lay_out("git-answer", input);
  const std::string a(40, 'a'), b(40, 'b');
  const std::vector<std::function<void()>> questions = {
      [&] { (void)git::list_worktrees(repo); },
      [&] { (void)git::is_dirty(repo); },
      [&] { (void)git::head_commit(repo); },
      [&] { (void)git::current_branch(repo); },
      [&] { (void)git::origin_url(repo); },
      [&] { (void)git::default_branch_of_origin(repo); },
      [&] { (void)git::head_branch_of_checkout(repo); },
      [&] { (void)git::merge_base(git::RepoPair(repo), a, b); },
      [&] { (void)git::git_log_messages(git::RepoPair(repo), a, b); },
      [&] { (void)git::incomplete_trailer_prefixes(git::RepoPair(repo), a, b, keys.prefix); },
      [&] { (void)git::git_common_dir(repo); },
  };
  const std::uint64_t h = std::hash<std::string_view>{}(input);
  questions[h % questions.size()]();
  questions[(h / questions.size()) % questions.size()]();
}
