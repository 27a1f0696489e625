/*
 * Maps the words of a git command line to a typed question the native readers can answer. Matching
 * is exact, by word count first and then by the word at each position, so a reordered or added
 * option is not recognized. Ids, ranges and paths go through the shared parsers, and a failure in
 * one of them makes the whole command unrecognized, shown by an empty result.
 */
#include "native_objects/question.hpp"

namespace korvel::native_objects {
namespace {
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::optional<NativeQuestion> two_ids(QuestionKind kind, const std::string& a, const std::string& b) {
  auto ia = parse_oid(a), ib = parse_oid(b);
  if (!ia || !ib) return std::nullopt;
  NativeQuestion q;
  q.kind = kind;
  q.a = *ia;
  q.b = *ib;
  return q;
}

std::optional<NativeQuestion> one_id(QuestionKind kind, const std::string& x) {
  auto id = parse_oid(x);
  if (!id) return std::nullopt;
  NativeQuestion q;
  q.kind = kind;
  q.x = *id;
  return q;
}

std::optional<NativeQuestion> range(QuestionKind kind, const std::string& word) {
  auto r = parse_range(word);
  if (!r) return std::nullopt;
  NativeQuestion q;
  q.kind = kind;
  q.a = r->first;
  q.b = r->second;
  return q;
}

// diff --quiet A B -- paths...
std::optional<NativeQuestion> quiet_diff(const std::vector<std::string>& w) {
  // Five words are the least that make w[4] readable; with exactly five, the path range below is
  // empty.
  if (w.size() < 5 || w[0] != "diff" || w[1] != "--quiet" || w[4] != "--") return std::nullopt;
  auto q = two_ids(QuestionKind::TreesDiffer, w[2], w[3]);
  if (!q) return std::nullopt;
  auto paths = literal_pathspecs(std::vector<std::string>(w.begin() + 5, w.end()));
  if (!paths) return std::nullopt;
  q->paths = std::move(*paths);
  return q;
}
}  // namespace

std::optional<NativeQuestion> recognize_question(const std::vector<std::string>& w) {
  const std::size_t argc = w.size();
  if (argc == 3) {
    if (w[0] == "merge-base") return two_ids(QuestionKind::MergeBase, w[1], w[2]);
    if (w[0] == "cat-file" && w[1] == "-e") {
      // The suffix "^{commit}" is 9 characters long, so the cut leaves the bare id. With the
      // suffix the question is about a commit, without it about an object of whatever kind.
      if (w[2].size() >= 9 && ends_with(w[2], "^{commit}"))
        return one_id(QuestionKind::CommitExists, w[2].substr(0, w[2].size() - 9));
      return one_id(QuestionKind::ObjectExists, w[2]);
    }
    if (w[0] == "rev-parse") {
      NativeQuestion q;
      q.kind = QuestionKind::PeeledIds;
      if (w[1] == "--verify") {
        auto s = parse_peeled(w[2]);
        if (!s) return std::nullopt;
        q.specs = {*s};
        return q;
      }
      if (w[1].size() < 7 || w[2].size() < 7 || !ends_with(w[1], "^{tree}") || !ends_with(w[2], "^{tree}"))
        return std::nullopt;
      auto s1 = parse_peeled(w[1]), s2 = parse_peeled(w[2]);
      if (!s1 || !s2) return std::nullopt;
      q.specs = {*s1, *s2};
      return q;
    }
    return std::nullopt;
  }
  if (argc == 4) {
    if (w[0] == "merge-base" && w[1] == "--is-ancestor") return two_ids(QuestionKind::IsAncestor, w[2], w[3]);
    if (w[0] == "rev-list" && w[1] == "--reverse" && w[3] == "--") return range(QuestionKind::RangeIds, w[2]);
    return std::nullopt;
  }
  // This form has no fixed length, so it is tested before the exact counts below. In "rev-list
  // --count X --not H1 H2 --" there are 7 words and the loop reads positions 4 and 5; with 5 words
  // nothing is excluded, and the form is refused.
  if (argc >= 5 && w[0] == "rev-list" && w[1] == "--count" && w[3] == "--not" && w.back() == "--") {
    if (argc == 5) return std::nullopt;
    auto q = one_id(QuestionKind::CountExcluding, w[2]);
    if (!q) return std::nullopt;
    // one_id stores its result in x, but this kind carries the tip in a, so the id is moved and x
    // is reset.
    q->a = q->x;
    q->x = Oid{};
    for (std::size_t i = 4; i + 1 < argc; ++i) {
      auto h = parse_oid(w[i]);
      if (!h) return std::nullopt;
      q->hidden.push_back(*h);
    }
    return q;
  }
  if (argc == 5) {
    if (w[0] == "log" && w[4] == "--") {
      if (w[1] == "--reverse" && w[2] == "--format=%H%x00%B%x00%x1e") return range(QuestionKind::RangeMessages, w[3]);
      if (w[1] == "-1" && w[2] == "--format=%ct") return one_id(QuestionKind::CommitTime, w[3]);
      if (w[1] == "-1" && w[2] == "--format=%B") return one_id(QuestionKind::CommitMessage, w[3]);
      return std::nullopt;
    }
    // The length is only a quick filter that "diff" passes; quiet_diff compares the word itself.
    if (w[0].size() == 4) return quiet_diff(w);
    return std::nullopt;
  }
  if (argc == 6) {
    if (w[0] == "log" && w[1] == "--first-parent" && w[2] == "-n65" && w[3] == "--format=%H%x00%T" && w[5] == "--")
      return one_id(QuestionKind::FirstParentTrees, w[4]);
    if (w[0].size() == 4) return quiet_diff(w);
    return std::nullopt;
  }
  if (argc >= 7 && w[0].size() == 4) {
    if (w[0] == "diff" && w[1] == "--name-only" && w[2] == "--no-renames" && w[3] == "-z" && w[6] == "--") {
      auto q = two_ids(QuestionKind::ChangedPaths, w[4], w[5]);
      if (!q) return std::nullopt;
      // With exactly seven words begin() + 7 equals end(), which gives an empty path list.
      auto paths = literal_pathspecs(std::vector<std::string>(w.begin() + 7, w.end()));
      if (!paths) return std::nullopt;
      q->paths = std::move(*paths);
      return q;
    }
    return quiet_diff(w);
  }
  return std::nullopt;
}

}  // namespace korvel::native_objects
