// The readings of a commit's or tag's message that the publication scan searches.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boundary/message.hpp"

namespace korvel::boundary {
namespace {

using namespace std::string_literals;

const std::string kHeader = "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nauthor A <a@x> 1 +0000\ncommitter A <a@x> 1 +0000\n";

TEST(MessageReadings, WholeMessageDecodedByItsDeclaredEncoding) {
  struct Case {
    const char* name;
    std::string object;
    std::vector<std::string> readings;
  } cases[] = {
      {"no encoding: UTF-8, a zero byte kept", kHeader + "\nneutral\0 from gizmo\n"s, {"neutral\0 from gizmo\n"s}},
      {"ill-formed UTF-8 reads as U+FFFD", kHeader + "\ncaf\xe9\n", {"caf\xef\xbf\xbd\n"}},
      {"Latin-1, then the bytes as UTF-8", kHeader + "encoding ISO-8859-1\n\ncaf\xe9\n", {"caf\xc3\xa9\n", "caf\xef\xbf\xbd\n"}},
      {"Shift_JIS", kHeader + "encoding Shift_JIS\n\n\x93\xfa\x96\x7b\n", {"\xe6\x97\xa5\xe6\x9c\xac\n", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd{\n"}},
      {"a declared encoding that reads the same gives one reading", kHeader + "encoding ISO-8859-1\n\nplain\n", {"plain\n"}},
      {"UTF-8 under another spelling", kHeader + "encoding utf8\n\ncaf\xc3\xa9\n", {"caf\xc3\xa9\n"}},
      {"an encoding no converter knows: UTF-8", kHeader + "encoding x-no-such\n\ncaf\xc3\xa9\n", {"caf\xc3\xa9\n"}},
      {"an empty encoding name: UTF-8", kHeader + "encoding \n\ncaf\xc3\xa9\n", {"caf\xc3\xa9\n"}},
      {"a continuation line is no encoding header",
       kHeader + "gpgsig -----BEGIN-----\n encoding ISO-8859-1\n -----END-----\n\ncaf\xc3\xa9\n", {"caf\xc3\xa9\n"}},
      {"an annotated tag", "object 4b825dc642cb6eb9a060e54bf8d69288fbee4904\ntype commit\ntag v1\nencoding latin1\n\nf\xfcr\n",
       {"f\xc3\xbcr\n", "f\xef\xbf\xbdr\n"}},
      {"a blank line inside the message belongs to it", kHeader + "\nsubject\n\nbody\n", {"subject\n\nbody\n"}},
      {"no message at all", kHeader, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_readings(c.object), c.readings);
  }
}

}  // namespace
}  // namespace korvel::boundary
