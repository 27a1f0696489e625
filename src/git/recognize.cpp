#include "git/recognize.hpp"

namespace korvel::git {

using native_objects::NativeQuestion;
using native_objects::PeelKind;
using native_objects::QuestionKind;

namespace {

bool ends_with(const std::string& w, std::string_view suffix) {
  return w.size() >= suffix.size() && std::string_view(w).substr(w.size() - suffix.size()) == suffix;
}

std::optional<NativeQuestion> pair_question(QuestionKind kind, const std::string& a, const std::string& b) {
  auto x = native_objects::parse_oid(a), y = native_objects::parse_oid(b);
  if (!x || !y) return std::nullopt;
  NativeQuestion q;
  q.kind = kind;
  q.a = *x;
  q.b = *y;
  return q;
}

std::optional<NativeQuestion> one_question(QuestionKind kind, const std::string& word) {
  auto x = native_objects::parse_oid(word);
  if (!x) return std::nullopt;
  NativeQuestion q;
  q.kind = kind;
  q.x = *x;
  return q;
}

std::optional<NativeQuestion> range_question(QuestionKind kind, const std::string& word) {
  auto r = native_objects::parse_range(word);
  if (!r) return std::nullopt;
  NativeQuestion q;
  q.kind = kind;
  q.a = r->first;
  q.b = r->second;
  return q;
}

// diff A B -- paths..., the paths starting at `from`.
std::optional<NativeQuestion> diff_question(QuestionKind kind, const std::vector<std::string>& args, std::size_t a_at) {
  if (args.size() < a_at + 3 || args[a_at + 2] != "--") return std::nullopt;
  auto q = pair_question(kind, args[a_at], args[a_at + 1]);
  if (!q) return std::nullopt;
  auto paths = native_objects::literal_pathspecs(std::vector<std::string>(args.begin() + static_cast<long>(a_at + 3), args.end()));
  if (!paths) return std::nullopt;
  q->paths = std::move(*paths);
  return q;
}

std::optional<NativeQuestion> quiet_diff(const std::vector<std::string>& args) {
  if (args[0] != "diff" || args[1] != "--quiet") return std::nullopt;
  return diff_question(QuestionKind::TreesDiffer, args, 2);
}

}  // namespace

std::optional<NativeQuestion> answer_natively(const std::vector<std::string>& args) {
  const std::size_t argc = args.size();
  if (argc == 3) {
    if (args[0] == "merge-base") return pair_question(QuestionKind::MergeBase, args[1], args[2]);
    if (args[0] == "cat-file" && args[1] == "-e") {
      if (args[2].size() >= 9 && ends_with(args[2], "^{commit}")) {
        return one_question(QuestionKind::CommitExists, args[2].substr(0, args[2].size() - 9));
      }
      return one_question(QuestionKind::ObjectExists, args[2]);
    }
    if (args[0] == "rev-parse") {
      NativeQuestion q;
      q.kind = QuestionKind::PeeledIds;
      if (args[1] == "--verify") {
        auto p = native_objects::parse_peeled(args[2]);
        if (!p) return std::nullopt;
        q.specs.push_back(*p);
        return q;
      }
      if (!ends_with(args[1], "^{tree}") || !ends_with(args[2], "^{tree}")) return std::nullopt;
      for (std::size_t i = 1; i <= 2; ++i) {
        auto p = native_objects::parse_peeled(args[i]);
        if (!p || p->kind != PeelKind::Tree) return std::nullopt;
        q.specs.push_back(*p);
      }
      return q;
    }
    return std::nullopt;
  }
  if (argc == 4) {
    if (args[0] == "merge-base" && args[1] == "--is-ancestor") return pair_question(QuestionKind::IsAncestor, args[2], args[3]);
    if (args[0] == "rev-list" && args[1] == "--reverse" && args[3] == "--") return range_question(QuestionKind::RangeIds, args[2]);
    return std::nullopt;
  }
  if (argc >= 5 && args[0] == "rev-list" && args[1] == "--count" && args[3] == "--not" && args.back() == "--") {
    if (argc == 5) return std::nullopt;
    auto q = one_question(QuestionKind::CountExcluding, args[2]);
    if (!q) return std::nullopt;
    q->a = q->x;
    q->x = {};
    for (std::size_t i = 4; i + 1 < argc; ++i) {
      auto h = native_objects::parse_oid(args[i]);
      if (!h) return std::nullopt;
      q->hidden.push_back(*h);
    }
    return q;
  }
  if (argc == 5) {
    if (args[0] == "log" && args[4] == "--") {
      if (args[1] == "--reverse" && args[2] == "--format=%H%x00%B%x00%x1e") return range_question(QuestionKind::RangeMessages, args[3]);
      if (args[1] == "-1" && args[2] == "--format=%ct") return one_question(QuestionKind::CommitTime, args[3]);
      if (args[1] == "-1" && args[2] == "--format=%B") return one_question(QuestionKind::CommitMessage, args[3]);
      return std::nullopt;
    }
    if (args[0].size() == 4) return quiet_diff(args);
    return std::nullopt;
  }
  if (argc == 6) {
    if (args[0] == "log" && args[1] == "--first-parent" && args[2] == "-n65" && args[3] == "--format=%H%x00%T" &&
        args[5] == "--") {
      return one_question(QuestionKind::FirstParentTrees, args[4]);
    }
    if (args[0].size() == 4) return quiet_diff(args);
    return std::nullopt;
  }
  if (argc >= 7 && args[0].size() == 4) {
    if (args[0] == "diff" && args[1] == "--name-only" && args[2] == "--no-renames" && args[3] == "-z") {
      if (auto q = diff_question(QuestionKind::ChangedPaths, args, 4)) return q;
    }
    return quiet_diff(args);
  }
  return std::nullopt;
}

}  // namespace korvel::git
