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
       kHeader + "x-note first\n encoding ISO-8859-1\n\ncaf\xc3\xa9\n", {"caf\xc3\xa9\n\nx-note first\nencoding ISO-8859-1"}},
      {"an annotated tag", "object 4b825dc642cb6eb9a060e54bf8d69288fbee4904\ntype commit\ntag v1\nencoding latin1\n\nf\xfcr\n",
       {"f\xc3\xbcr\n\ntag v1", "f\xef\xbf\xbdr\n\ntag v1"}},
      {"a blank line inside the message belongs to it", kHeader + "\nsubject\n\nbody\n", {"subject\n\nbody\n"}},
      {"no message at all", kHeader, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_readings(c.object), c.readings);
  }
}

// A merge of a signed tag carries the tag in its header, where git shows it beside the merge: the
// tag's name and message are searched with the merge's own; ids, identity lines and the encoded
// lines of a signature are not.
TEST(MessageReadings, HeaderFieldsBeyondTheStructureAreRead) {
  const std::string sig = " -----BEGIN PGP SIGNATURE-----\n Comment: made by gizmo-signer\n \n iQEzBAABCAAdFiEE/acme+Gizmo/9x\n =Ab1c\n -----END PGP SIGNATURE-----\n";
  struct Case {
    const char* name;
    std::string object;
    std::string reading;
  } cases[] = {
      {"a merged signed tag: its name and message, not its object, type or tagger",
       "tree 4b825dc642cb6eb9a060e54bf8d69288fbee4904\nparent 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n"
       "author A <a@x> 1 +0000\ncommitter A <a@x> 1 +0000\n"
       "mergetag object 4b825dc642cb6eb9a060e54bf8d69288fbee4904\n type commit\n tag v1-release\n"
       " tagger Tag Ger <gizmo@acme.example> 1 +0000\n \n the gizmo release\n" + sig + "\nMerge tag 'v1'\n",
       "Merge tag 'v1'\n\ntag v1-release\nthe gizmo release\n-----BEGIN PGP SIGNATURE-----\nComment: made by "
       "gizmo-signer\n\n-----END PGP SIGNATURE-----"},
      {"a signature's armour, not its encoded lines",
       kHeader + "gpgsig" + sig + "\nsubject\n",
       "subject\n\ngpgsig -----BEGIN PGP SIGNATURE-----\nComment: made by gizmo-signer\n\n-----END PGP SIGNATURE-----"},
      {"text that only looks encoded outside a signature is read",
       kHeader + "x-extra acme/gizmo\n\nsubject\n", "subject\n\nx-extra acme/gizmo"},
      {"an unterminated armour hides no line that is not base64",
       kHeader + "gpgsig -----BEGIN SSH SIGNATURE-----\n U1NIU0lH\n the gizmo plan\n\nsubject\n",
       "subject\n\ngpgsig -----BEGIN SSH SIGNATURE-----\nthe gizmo plan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_readings(c.object), std::vector<std::string>{c.reading});
  }
}

}  // namespace
}  // namespace korvel::boundary
