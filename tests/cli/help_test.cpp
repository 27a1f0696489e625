#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/grammar.hpp"

namespace korvel::cli {
namespace {

std::string golden(const std::string& name) {
  std::ifstream in(std::string(KORVEL_TEST_DATA_DIR) + "/../cli/help/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct HelpCase {
  std::vector<std::string> path;
  bool long_help;
  std::string file;
};

// Help texts written out from the command definitions' own words; any drift of a text fails.
TEST(Help, MatchesTheWrittenTexts) {
  const HelpCase cases[] = {
      {{"korvel", "change"}, false, "change.short.txt"},
      {{"korvel", "change"}, true, "change.long.txt"},
      {{"korvel", "retire"}, false, "retire.short.txt"},
      {{"korvel", "reclaim"}, false, "reclaim.short.txt"},
      {{"korvel", "reclaim"}, true, "reclaim.long.txt"},
      {{"korvel", "sweep"}, false, "sweep.short.txt"},
      {{"korvel", "sweep"}, true, "sweep.long.txt"},
      {{"korvel", "publish"}, true, "publish.long.txt"},
      {{"korvel", "session", "adopt"}, false, "session-adopt.short.txt"},
      {{"korvel", "pool", "maintain"}, false, "pool-maintain.short.txt"},
      {{"korvel", "release", "declaration"}, false, "release-declaration.short.txt"},
      {{"korvel", "release", "declaration"}, true, "release-declaration.long.txt"},
  };
  CommandDef root = build_root();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(render_help(root, c.path, c.long_help), golden(c.file));
  }
}

}  // namespace
}  // namespace korvel::cli
