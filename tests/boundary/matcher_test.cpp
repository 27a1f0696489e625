#include "boundary/matcher/matcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "boundary/normal_form.hpp"
#include "utf8/utf8.hpp"

namespace korvel::boundary {
namespace {

const std::string kZwsp = "\xE2\x80\x8B";       // U+200B
const std::string kSoftHyphen = "\xC2\xAD";     // U+00AD
const std::string kFullWidthAcme = "\xEF\xBC\xA1\xEF\xBC\xA3\xEF\xBC\xAD\xEF\xBC\xA5";  // ＡＣＭＥ

TEST(NormalForm, EqualAndUnequalTerms) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"Acme", "ACME", true},
      {"acme", kFullWidthAcme, true},
      {"Ac" + kZwsp + "me", "acme", true},
      {"Ac" + kSoftHyphen + "me", "acme", true},
      {"my-tool", "my_tool", false},
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", true},  // ΣΟΦΙΑ / σοφια
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(same_term(c.a, c.b), c.same);
  }
}

TEST(NormalForm, AsciiPassesThroughWithoutCopying) {
  std::string storage;
  std::string_view in = "plain ascii TEXT";
  EXPECT_EQ(normalize_text(in, storage).data(), in.data());
  std::string_view lower = "already lower";
  EXPECT_EQ(fold_case(lower, storage).data(), lower.data());
  EXPECT_EQ(fold_case(in, storage), "plain ascii text");
  EXPECT_EQ(normalize_and_fold("Ac" + kZwsp + "me"), "acme");
}

// The whole text through the library at once: the normal form the run-by-run reading must give.
std::string whole_text_normal_form(const std::string& text) {
  auto strip = [](const icu::UnicodeString& in) {
    icu::UnicodeString out;
    for (int32_t i = 0; i < in.length(); i += U16_LENGTH(in.char32At(i)))
      if (!is_ignorable(static_cast<char32_t>(in.char32At(i)))) out.append(in.char32At(i));
    return out;
  };
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString u = strip(icu::Normalizer2::getNFKCInstance(status)->normalize(
      strip(icu::UnicodeString::fromUTF8(text)), status));
  std::string normal, folded;
  u.toUTF8String(normal);
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(folded);
  return normal + "|" + folded;
}

TEST(NormalForm, NonAsciiRunsAgreeWithTheWholeText) {
  const std::string texts[] = {
      "e\xCC\x81 x",                          // a combining mark composes with the ASCII letter before it
      "A\xCE\xA3", "A\xCE\xA3" "b", "A\xCE\xA3 b", "A'.\xCE\xA3", "x \xCE\xA3",  // final sigma by context
      "AB\xCE\xA3\xCE\xA3 and CD",
      kFullWidthAcme + "-Tool", "Ac" + kZwsp + "me and \xC4\xB0stanbul",
      "caf\xC3\xA9 CAF\xC3\x89 done", "\xEF\xAC\x81le",  // a ligature
      "a\xCC\x8A\xCC\xA3 b",                 // marks put in canonical order
      "x\xFFy", "\xC7\x85ungla", "plain ASCII then \xE2\x80\x94 a dash",
  };
  // Runs close together: past the first few the rest goes through whole, and reads the same.
  std::string dense;
  for (int i = 0; i < 20; ++i) dense += "caf\xC3\xA9 CAF\xC3\x89 ";
  dense += "A\xCE\xA3" "b A\xCE\xA3 b e\xCC\x81 x Ac" + kZwsp + "me \xEF\xAC\x81le x\xFFy " + kFullWidthAcme;
  // Every character below U+0100 with capitals around it (each read alone, from a table), and
  // Greek and Cyrillic capitals without and with a sigma (which looks at its neighbours).
  std::string latin = "Ab";
  for (char32_t c = 0x80; c < 0x100; ++c) {
    utf8::append(latin, c);
    latin += c % 3 == 0 ? "Q" : c % 3 == 1 ? " " : "";
  }
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.push_back(dense);
  all.push_back(latin);
  all.push_back("\xCE\x91\xCE\x92\xCE\x93 \xD0\x9F\xD1\x80\xD0\xB8 X\xC4\xB0Y");
  all.push_back("\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91\xCE\xA3 \xD0\x9F");
  for (const std::string& t : all) {
    SCOPED_TRACE(t);
    std::string a, b;
    std::string_view normal = normalize_text(t, a);
    EXPECT_EQ(std::string(normal) + "|" + std::string(fold_case(normal, b)), whole_text_normal_form(t));
  }
}

// A capital sigma lowers to the final form only after a cased letter and before none, looking
// past case-ignorable marks either side; the ASCII around a run decides it as much as the run.
TEST(NormalForm, FinalSigmaByItsNeighbours) {
  const std::string kSigma = "\xCE\xA3", kMedial = "\xCF\x83", kFinal = "\xCF\x82";
  struct Case {
    std::string text, folded;
  } cases[] = {
      {"A" + kSigma, "a" + kFinal},
      {"A" + kSigma + "b", "a" + kMedial + "b"},
      {"A" + kSigma + "B", "a" + kMedial + "b"},
      {"A" + kSigma + " b", "a" + kFinal + " b"},
      {"A" + kSigma + ".b", "a" + kMedial + ".b"},
      {"A" + kSigma + "-b", "a" + kFinal + "-b"},
      {"A'." + kSigma, "a'." + kFinal},
      {"x " + kSigma, "x " + kMedial},
      {"1" + kSigma, "1" + kMedial},
      {"A" + kSigma + kSigma, "a" + kMedial + kFinal},
      {"A" + kSigma + ":" + kSigma + " x", "a" + kMedial + ":" + kFinal + " x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string storage;
    EXPECT_EQ(fold_case(c.text, storage), c.folded);
  }
}

TEST(NormalForm, LowerCasingCharacterByCharacterAgreesWithTheWholeText) {
  // Every character of the first planes but the capital sigma (whose form looks at its
  // neighbours), with capitals between: lower-cased one by one, as the library does it whole.
  std::string all = "A";
  for (char32_t c = 0x80; c < 0x20000; ++c)
    if ((c < 0xD800 || c > 0xDFFF) && c != 0x3A3) {
      utf8::append(all, c);
      if (c % 7 == 0) all += "Q";
    }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(all);
  u.toLower(icu::Locale::getRoot());
  std::string want, storage;
  u.toUTF8String(want);
  EXPECT_TRUE(fold_case(all, storage) == want);
}

TEST(NormalForm, WordCharacters) {
  EXPECT_TRUE(is_word_character(U'_'));
  EXPECT_TRUE(is_word_character(U'\u00E9'));  // é
  EXPECT_TRUE(is_word_character(U'\u216B'));  // Ⅻ, a letter number
  EXPECT_TRUE(is_word_character(U'\u00B2'));  // ², an other number
  EXPECT_FALSE(is_word_character(U'-'));
  EXPECT_FALSE(is_alphanumeric(U'_'));
}

DerivedTerms terms_of(std::vector<DerivedTerm> list) {
  DerivedTerms d;
  for (std::size_t i = 0; i < list.size(); ++i) d.term_identities.push_back("host/o/n" + std::to_string(i));
  d.terms = std::move(list);
  return d;
}

TermMatcher build(const DerivedTerms& d) {
  auto m = TermMatcher::build(d);
  return std::get<TermMatcher>(std::move(m));
}

using Found = std::vector<std::uint64_t>;

TEST(TermMatcher, ModesDecideByNeighbouringCharacters) {
  struct Case {
    DerivedTerm term;
    std::string text;
    bool found;
  } cases[] = {
      {{"Acme", false, MatchMode::Substring}, "ACME", true},
      {{"Acme", false, MatchMode::Substring}, "xacmex", true},
      {{"Acme", false, MatchMode::Substring}, kFullWidthAcme, true},
      {{"Acme", true, MatchMode::Substring}, "Acme", true},
      {{"Acme", true, MatchMode::Substring}, "acme", false},
      {{"acme", false, MatchMode::Substring}, "Ac" + kZwsp + "me", true},
      {{"acme", false, MatchMode::WholeWord}, "(acme)", true},
      {{"acme", false, MatchMode::WholeWord}, "acme-tools", true},
      {{"acme", false, MatchMode::WholeWord}, "acme.io", true},
      {{"acme", false, MatchMode::WholeWord}, "acme_tools", false},
      {{"acme", false, MatchMode::WholeWord}, "acmex", false},
      {{"acme", false, MatchMode::WholeWord}, "xacme", false},
      {{"acme", false, MatchMode::WholeWord}, "\u00E9acme", false},
      {{"acme", false, MatchMode::WholeWord}, "xacme acme", true},  // rejected once, found later
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "see acme/widget", true},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "host/acme/widget", true},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget.git", true},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget.git/", true},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget.", true},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget", true},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "xacme/widget", false},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "my-acme/widget", false},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget-tools", false},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget.io", false},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget.github", false},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget_x", false},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget.git-x", false},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "acme/widget. next", true},
      // Capitals around an occurrence count as the small letters the folded text would hold.
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "ACME/Widget.GIT", true},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "Acme/Widget.Git-X", false},
      {{"acme/widget", false, MatchMode::OwnerNameOnly}, "Acme/Widget.GitHub", false},
      {{"acme/widget", true, MatchMode::OwnerNameOnly}, "acme/widget.GIT", false},  // no fold: a word after "."
      {{"acme", false, MatchMode::WholeWord}, "ACME_X", false},
      {{"acme", false, MatchMode::WholeWord}, "X ACME.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.term.term + " in " + c.text);
    TermMatcher m = build(terms_of({c.term}));
    EXPECT_EQ(m.search(c.text), c.found ? Found{0} : Found{});
  }
}

TEST(TermMatcher, SharedPatternsAreJudgedEachByItsOwnMode) {
  TermMatcher m = build(terms_of({{"Acme", false, MatchMode::WholeWord},
                                  {"acme", false, MatchMode::Substring},
                                  {"ACME", true, MatchMode::Substring},
                                  {"ACME", true, MatchMode::WholeWord}}));
  EXPECT_EQ(m.search("acmex"), (Found{1}));
  EXPECT_EQ(m.search("acme"), (Found{0, 1}));
  EXPECT_EQ(m.search("ACMEx"), (Found{1, 2}));
  EXPECT_EQ(m.search("ACME"), (Found{0, 1, 2, 3}));
}

TEST(TermMatcher, OverlappingAndNestedOccurrences) {
  TermMatcher m = build(terms_of({{"abcd", false, MatchMode::Substring},
                                  {"bc", false, MatchMode::Substring},
                                  {"cde", false, MatchMode::Substring},
                                  {"b", false, MatchMode::WholeWord},
                                  {"ababc", false, MatchMode::Substring}}));
  EXPECT_EQ(m.search("abcde"), (Found{0, 1, 2}));
  EXPECT_EQ(m.search("abababc"), (Found{1, 4}));
  EXPECT_EQ(m.search("a b c"), (Found{3}));
}

TEST(TermMatcher, EdgeCases) {
  EXPECT_EQ(build(terms_of({})).search("anything"), Found{});
  EXPECT_TRUE(build(terms_of({})).empty());
  TermMatcher blank = build(terms_of({{kZwsp, false, MatchMode::Substring}, {"", true, MatchMode::Substring}}));
  EXPECT_TRUE(blank.empty());
  EXPECT_EQ(blank.search(kZwsp + "x"), Found{});
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "acme ";
  EXPECT_EQ(build(terms_of({{"acme", false, MatchMode::WholeWord}})).search(ten), Found{0});
  // Non-ASCII terms are found in non-ASCII text, and invalid bytes around them are no word.
  TermMatcher gizmo = build(terms_of({{"G\u00EFzmo", false, MatchMode::WholeWord}}));
  EXPECT_EQ(gizmo.search("a G\u00CFZMO b"), Found{0});
  EXPECT_EQ(gizmo.search("\xFFg\u00EFzmo"), Found{0});
}

TEST(Automaton, TheTransitionTableAndTheEdgeListsReportTheSameOccurrences) {
  // Patterns of one byte and more; then none shorter than two bytes, and none shorter than three
  // (the table's search steps over positions where no pattern's first bytes stand).
  struct Row {
    int shortest, longest, text_length;
  };
  for (const Row row : {Row{1, 5, 40}, Row{2, 6, 300}, Row{3, 11, 600}}) {
    SCOPED_TRACE("shortest " + std::to_string(row.shortest));
    std::vector<std::string> patterns;
    std::uint32_t seed = 11;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 200; ++i) {
      std::string p;
      for (int k = 0, len = row.shortest + static_cast<int>(rnd() >> 16) % (row.longest - row.shortest + 1); k < len;
           ++k)
        p += static_cast<char>('a' + (rnd() >> 16) % 4);
      if (std::find(patterns.begin(), patterns.end(), p) == patterns.end()) patterns.push_back(p);
    }
    const Automaton table(patterns), edges(patterns, 0);
    using Seen = std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>>;
    auto occurrences = [](const Automaton& a, std::string_view text) {
      Seen seen;
      a.scan(text, [&](const Automaton::Occurrence& o) { seen.emplace_back(o.start, o.end, o.pattern); });
      return seen;
    };
    for (int round = 0; round < 50; ++round) {
      std::string text;
      for (int k = 0; k < row.text_length; ++k) text += static_cast<char>('a' + (rnd() >> 16) % 6);
      // An occurrence at the very end, where fewer bytes are left than the longest pattern has.
      text += patterns[(rnd() >> 16) % patterns.size()];
      EXPECT_EQ(occurrences(table, text), occurrences(edges, text)) << text;
      EXPECT_FALSE(occurrences(table, text).empty()) << text;
    }
  }
}

TEST(Automaton, FoldingTransitionsFindWhatTheFoldedTextHolds) {
  // Mixed-case text searched by the folding automaton gives the occurrences its lowered copy
  // gives the plain one: with the table and with edge lists, patterns of one byte and more, of
  // two and three and more (the pair and prefix filters), and all beginning with one letter
  // (the skip to that letter or its capital).
  struct Row {
    std::string prefix;
    int shortest, longest, text_length;
  };
  for (const Row& row : {Row{"", 1, 5, 40}, Row{"", 2, 6, 300}, Row{"", 3, 11, 600}, Row{"x", 1, 5, 300},
                         Row{"x", 3, 11, 600}}) {
    SCOPED_TRACE("prefix " + row.prefix + ", shortest " + std::to_string(row.shortest));
    std::vector<std::string> patterns;
    std::uint32_t seed = 13;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 200; ++i) {
      std::string p = row.prefix;
      for (int k = 0, len = row.shortest + static_cast<int>(rnd() >> 16) % (row.longest - row.shortest + 1); k < len;
           ++k)
        p += static_cast<char>('a' + (rnd() >> 16) % 4);
      if (std::find(patterns.begin(), patterns.end(), p) == patterns.end()) patterns.push_back(p);
    }
    const Automaton plain(patterns), folding_table(patterns, Automaton::kDenseEntries, true),
        folding_edges(patterns, 0, true);
    using Seen = std::vector<std::tuple<std::size_t, std::size_t, std::uint32_t>>;
    auto occurrences = [](const Automaton& a, std::string_view text) {
      Seen seen;
      a.scan(text, [&](const Automaton::Occurrence& o) { seen.emplace_back(o.start, o.end, o.pattern); });
      return seen;
    };
    for (int round = 0; round < 50; ++round) {
      std::string text;
      for (int k = 0; k < row.text_length; ++k) {
        const char c = static_cast<char>((rnd() >> 16) % 7 == 0 ? 'x' : 'a' + (rnd() >> 16) % 5);
        text += (rnd() >> 16) % 2 ? static_cast<char>(c - 'a' + 'A') : c;
      }
      std::string p = patterns[(rnd() >> 16) % patterns.size()];
      for (char& c : p)
        if ((rnd() >> 16) % 2) c = static_cast<char>(c - 'a' + 'A');
      text += p;
      std::string lowered = text;
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      const Seen want = occurrences(plain, lowered);
      EXPECT_FALSE(want.empty()) << text;
      EXPECT_EQ(occurrences(folding_table, text), want) << text;
      EXPECT_EQ(occurrences(folding_edges, text), want) << text;
    }
  }
}

TEST(TermMatcher, AgreesWithNaiveSearchOnManyPatterns) {
  // Terms over a small alphabet, then terms that all begin with one byte (the root is left only
  // there); then terms no shorter than two, three and five bytes, some longer than eight, with
  // and without one first byte, over texts long enough for the search to step over positions.
  struct Row {
    std::string prefix;
    int shortest, longest, text_length;
  };
  for (const Row& row : {Row{"", 1, 4, 12}, Row{"x", 1, 4, 12}, Row{"", 2, 5, 200}, Row{"", 3, 10, 400},
                         Row{"x", 2, 9, 400}, Row{"", 5, 12, 400}}) {
    SCOPED_TRACE("prefix " + row.prefix + ", shortest " + std::to_string(row.shortest));
    std::vector<DerivedTerm> list;
    std::vector<std::string> words;
    std::uint32_t seed = 7;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u; };
    for (int i = 0; i < 300; ++i) {
      std::string w = row.prefix;
      int len = row.shortest + static_cast<int>(rnd() >> 16) % (row.longest - row.shortest + 1);
      for (int k = 0; k < len; ++k) w += static_cast<char>('a' + (rnd() >> 16) % 3);
      words.push_back(w);
      list.push_back({w, false, MatchMode::Substring});
    }
    TermMatcher m = build(terms_of(list));
    for (int round = 0; round < 20; ++round) {
      std::string text;
      for (int k = 0; k < row.text_length; ++k)
        text += (rnd() >> 16) % 5 == 0 ? 'x' : static_cast<char>('a' + (rnd() >> 16) % 4);
      if (row.text_length > 100 && round % 2 == 1) text += words[(rnd() >> 16) % words.size()];
      Found want;
      for (std::size_t i = 0; i < words.size(); ++i)
        if (text.find(words[i]) != std::string::npos) want.push_back(i);
      EXPECT_EQ(m.search(text), want) << text;
    }
  }
}

}  // namespace
}  // namespace korvel::boundary
