// Fuzz target: a release record under the home's releases, read as the release answers read it;
// one that reads is written back as the same text.
#include <string_view>

#include "fuzz_target.hpp"
#include "scratch_home.hpp"

#include "release/release_record.hpp"

KORVEL_FUZZ_TARGET(release_record) {
  using namespace korvel;
  constexpr std::string_view kIdentity = "github.com/o/n";
  auto path = release::record_path(kIdentity);
  if (!path) return;
  fuzz::lay_out(path->lexically_relative(fuzz::scratch_home()), input);
  auto record = release::load_record(kIdentity);
  if (!record) return;
  (void)release::check_record_entries(*path, *record);
  auto text = release::record_text(*record);
  if (!text) return;
  fuzz::lay_out(path->lexically_relative(fuzz::scratch_home()), *text);
  auto again = release::load_record(kIdentity);
  KORVEL_FUZZ_CHECK(again.ok());
  auto text_again = release::record_text(*again);
  KORVEL_FUZZ_CHECK(text_again.ok() && *text_again == *text);
}
