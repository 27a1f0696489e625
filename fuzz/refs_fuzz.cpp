// Fuzz target: reference files as a repository holds them, read by the native reader: the input
// as the packed-refs file and, after its first NUL, as the loose file of one branch. The checks
// of reference files and names take it as it stands; then a repository holding those files is
// read as every native answer reads one.
#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "scratch_home.hpp"

#include "native_objects/read_scope.hpp"
#include "native_refs/native_refs.hpp"

KORVEL_FUZZ_TARGET(refs) {
  using namespace korvel;
  const std::size_t nul = input.find('\0');
  const std::string_view packed = input.substr(0, nul);
  const std::string_view loose = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

  std::set<std::string> names;
  const bool ok = native_refs::packed_refs_ok(packed, names);
  std::vector<std::string_view> listed;
  if (native_refs::packed_ref_names(packed, listed)) {
    // The second reading agrees with the first and gives the names sorted.
    KORVEL_FUZZ_CHECK(ok);
    KORVEL_FUZZ_CHECK(std::is_sorted(listed.begin(), listed.end()));
    KORVEL_FUZZ_CHECK(listed.size() == names.size());
  }
  (void)native_refs::is_plain_ref_text(loose);
  (void)native_refs::ref_name_is_well_formed(packed);

  // A repository of no objects: its HEAD names main, whose loose file is the rest of the input.
  fuzz::clear("repo");
  fuzz::lay_out("repo/.git/HEAD", "ref: refs/heads/main\n");
  fuzz::lay_out("repo/.git/config", "[core]\n\trepositoryformatversion = 0\n\tbare = false\n");
  fuzz::lay_out("repo/.git/objects/info/.keep", "");
  fuzz::lay_out("repo/.git/packed-refs", packed);
  if (nul != std::string_view::npos) fuzz::lay_out("repo/.git/refs/heads/main", loose);
  const auto root = fuzz::scratch_home() / "repo";
  (void)native_refs::read_head_branch(root / ".git" / "HEAD");
  // The native readers answer inside a read scope; its end empties their caches.
  const auto scope = native_objects::ReadCacheScope::open_native();
  if (const native_refs::RepositoryLayout* layout = native_refs::layout(root)) {
    (void)layout->ref("HEAD");
    (void)layout->ref("refs/heads/main");
    (void)layout->listing();
    (void)layout->listing_under("refs/heads/");
  }
  (void)native_refs::resolve_revision(root, "main");
  (void)native_refs::list_refs(root);
  (void)native_refs::origin_remote_refs(root);
}
