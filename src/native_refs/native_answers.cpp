#include <git2.h>

#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "native_objects/handles.hpp"
#include "native_objects/path_key.hpp"
#include "native_objects/objects.hpp"
#include "native_objects/repositories.hpp"
#include "native_objects/read_scope.hpp"
#include "native_refs/native_refs.hpp"
#include "native_refs/util.hpp"
#include "native_refs/walks.hpp"
#include "text/text.hpp"

namespace korvel::native_refs {
namespace fs = std::filesystem;
using native_objects::CommitPtr;
using native_objects::GitAnswer;
using native_objects::NativeQuestion;
using native_objects::Oid;
using native_objects::QuestionKind;
using native_objects::ReadCacheScope;

namespace {
GitAnswer answer(std::string out, int code = 0) {
  GitAnswer a;
  a.out = std::move(out);
  a.code = code;
  return a;
}
constexpr int kFirstParentLimit = 65;

Oid commit_oid(const CommitPtr& c) { return native_objects::to_oid(*git_commit_id(c.get())); }

CommitPtr first_parent(const CommitPtr& c) {
  git_commit* raw = nullptr;
  if (git_commit_parent(&raw, c.get(), 0) != 0) return nullptr;
  return CommitPtr(raw);
}

// The raw message of a commit in `c`'s first store holding it, else the whole repository.
std::optional<std::string> message_in_context(const native_objects::ReadContext& c, const Oid& id) {
  git_repository* repo = nullptr;
  for (const auto& store : c.stores) {
    git_repository* r = native_objects::store_repository(store);
    if (r != nullptr && native_objects::store_holds(r, id)) {
      repo = r;
      break;
    }
  }
  if (repo == nullptr) repo = native_objects::whole_repository(c.directory, c.extra);
  if (repo == nullptr) return std::nullopt;
  git_oid g = native_objects::to_git(id);
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, repo, &g) != 0) return std::nullopt;
  CommitPtr commit(raw);
  return native_objects::native_message(commit.get());
}

// The ancestries kept for the scope, by store and tip, and how often each tip was asked about: a
// tip is walked whole the second time a fork is asked against it (a base every branch is measured
// against), never for a tip asked about once.
struct SharedAncestries {
  std::unordered_map<std::string, std::shared_ptr<const walks::Ancestry>> kept;
  std::unordered_map<std::string, int> asked;
};
thread_local SharedAncestries t_ancestries;

[[maybe_unused]] const bool ancestries_registered = [] {
  native_objects::add_thread_cache_emptier([] { t_ancestries = SharedAncestries{}; });
  return true;
}();

std::string ancestry_key(const native_objects::ReadContext& c, const Oid& tip) {
  return native_objects::store_key_text(c.directory, c.extra) + "\n" + tip.hex();
}

// The ancestry of `tip` already walked whole in this scope, or null; asks nothing.
const walks::Ancestry* kept_ancestry(const native_objects::ReadContext& c, const Oid& tip) {
  auto it = t_ancestries.kept.find(ancestry_key(c, tip));
  return it == t_ancestries.kept.end() ? nullptr : it->second.get();
}

const walks::Ancestry* shared_ancestry(const native_objects::ReadContext& c, const Oid& tip) {
  const std::string key = ancestry_key(c, tip);
  if (auto it = t_ancestries.kept.find(key); it != t_ancestries.kept.end()) return it->second.get();
  if (++t_ancestries.asked[key] < 2) return nullptr;
  // A history that could not be read whole (past the scope's read budget) is not tried again.
  auto built = walks::ancestry_of(c, tip);
  std::shared_ptr<const walks::Ancestry> kept;
  if (built) kept = std::make_shared<const walks::Ancestry>(std::move(*built));
  t_ancestries.kept.emplace(key, kept);
  return kept.get();
}

// The merge base of a and b from the shared ancestry of either side: when the walk down the other
// side meets it at one commit, that commit is the only merge base. None: walk both sides instead.
// `build` lets a tip asked about again be walked whole; without it only a kept ancestry serves.
std::optional<Oid> fork_from_shared_walk(const native_objects::ReadContext& c, const Oid& a, const Oid& b,
                                         bool build) {
  const walks::Ancestry* of_a = build ? shared_ancestry(c, a) : kept_ancestry(c, a);
  const walks::Ancestry* of_b = build ? shared_ancestry(c, b) : kept_ancestry(c, b);
  const walks::Ancestry* kept = of_a != nullptr ? of_a : of_b;
  if (kept == nullptr) return std::nullopt;
  auto met = walks::meeting_points(c, *kept, kept == of_a ? b : a);
  if (!met || met->size() != 1) return std::nullopt;
  return met->front();
}

// Sides that meet within this many commits are answered by the walk of both, which reads no
// history below the fork; a base's whole history is walked only for forks further down.
constexpr std::uint64_t kNearForkSteps = 512;

// `settled` is set when the walk was read whole and its answer is git's to give: a fork that is
// not one commit, which the repository reader's own walk would only find again.
std::optional<GitAnswer> commit_graph_pass(const NativeQuestion& q, const native_objects::ReadContext& c, bool& settled) {
  using native_objects::read_commit;
  switch (q.kind) {
    case QuestionKind::MergeBase: {
      if (q.a == q.b) {
        if (!read_commit(c, q.a)) return std::nullopt;
        return answer(q.a.hex() + "\n");
      }
      if (auto fork = fork_from_shared_walk(c, q.a, q.b, false)) return answer(fork->hex() + "\n");
      auto paint = walks::merge_base_paint(c, q.a, q.b, kNearForkSteps);
      if (paint && paint->cut) {
        if (auto fork = fork_from_shared_walk(c, q.a, q.b, true)) return answer(fork->hex() + "\n");
        paint = walks::merge_base_paint(c, q.a, q.b);
      }
      if (!paint) return std::nullopt;
      std::vector<Oid> bases;
      for (const Oid& r : paint->results)
        if (!(paint->flags[r] & 4)) bases.push_back(r);
      if (bases.size() != 1) {
        settled = bases.size() > 1;
        return std::nullopt;
      }
      return answer(bases[0].hex() + "\n");
    }
    case QuestionKind::IsAncestor: {
      Tri t = ancestry_in_context(c, q.a, q.b);
      if (t == Tri::CannotTell) return std::nullopt;
      return answer("", t == Tri::Yes ? 0 : 1);
    }
    case QuestionKind::CountExcluding: {
      std::vector<std::pair<Oid, bool>> tips{{q.a, false}};
      for (const Oid& h : q.hidden) tips.emplace_back(h, true);
      auto s = walks::limited_walk(c, tips);
      if (!s) return std::nullopt;
      return answer(std::to_string(s->size()) + "\n");
    }
    case QuestionKind::RangeIds:
    case QuestionKind::RangeMessages: {
      auto chain = walks::limited_walk(c, {{q.a, true}, {q.b, false}});
      if (!chain) return std::nullopt;
      std::string out;
      for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
        if (q.kind == QuestionKind::RangeIds) {
          out += it->hex() + "\n";
          continue;
        }
        auto msg = message_in_context(c, *it);
        if (!msg) return std::nullopt;
        out += it->hex();
        out.push_back('\0');
        out += *msg;
        out.push_back('\0');
        out += "\x1e\n";
      }
      if (q.kind == QuestionKind::RangeMessages && !util::valid_utf8(out)) return std::nullopt;
      return answer(std::move(out));
    }
    case QuestionKind::FirstParentTrees: {
      auto rec = read_commit(c, q.x);
      if (!rec) return std::nullopt;
      Oid cur = q.x;
      std::string out;
      int printed = 0;
      while (true) {
        out += cur.hex();
        out.push_back('\0');
        out += (*rec)->tree.hex() + "\n";
        ++printed;
        if ((*rec)->parents.empty()) break;
        Oid parent = (*rec)->parents.front();
        rec = read_commit(c, parent);
        if (!rec) return std::nullopt;
        if (printed == kFirstParentLimit) break;
        cur = parent;
      }
      return answer(std::move(out));
    }
    case QuestionKind::CommitTime: {
      auto rec = read_commit(c, q.x);
      if (!rec) return std::nullopt;
      return answer(std::to_string((*rec)->committer_time) + "\n");
    }
    case QuestionKind::PeeledIds: {
      std::string out;
      for (const auto& spec : q.specs) {
        auto rec = read_commit(c, spec.id);
        if (!rec) return std::nullopt;
        switch (spec.kind) {
          case native_objects::PeelKind::Tree:
            out += (*rec)->tree.hex() + "\n";
            break;
          case native_objects::PeelKind::Commit:
            out += spec.id.hex() + "\n";
            break;
          case native_objects::PeelKind::FirstParent:
            if ((*rec)->parents.empty()) return std::nullopt;
            out += (*rec)->parents.front().hex() + "\n";
            break;
        }
      }
      return answer(std::move(out));
    }
    case QuestionKind::CommitExists:
      if (!read_commit(c, q.x)) return std::nullopt;
      return answer("");
    case QuestionKind::CommitMessage:
    case QuestionKind::ObjectExists:
    case QuestionKind::ChangedPaths:
    case QuestionKind::TreesDiffer:
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<Oid> named_ids(const NativeQuestion& q) {
  switch (q.kind) {
    case QuestionKind::FirstParentTrees:
    case QuestionKind::CommitTime:
    case QuestionKind::CommitMessage:
    case QuestionKind::ObjectExists:
    case QuestionKind::CommitExists:
      return {q.x};
    case QuestionKind::PeeledIds: {
      std::vector<Oid> ids;
      for (const auto& s : q.specs) ids.push_back(s.id);
      return ids;
    }
    default:
      return {q.a, q.b};
  }
}
}  // namespace

std::optional<GitAnswer> answer_with_repository(const NativeQuestion& q, git_repository* repo) {
  if (repo == nullptr) return std::nullopt;
  using native_objects::peel_to_commit;
  switch (q.kind) {
    case QuestionKind::MergeBase: {
      CommitPtr a = peel_to_commit(repo, q.a), b = peel_to_commit(repo, q.b);
      if (!a || !b) return std::nullopt;
      git_oidarray bases{};
      if (git_merge_bases(&bases, repo, git_commit_id(a.get()), git_commit_id(b.get())) != 0) return std::nullopt;
      std::optional<GitAnswer> out;
      if (bases.count == 1) out = answer(native_objects::to_oid(bases.ids[0]).hex() + "\n");
      git_oidarray_dispose(&bases);
      return out;
    }
    case QuestionKind::IsAncestor: {
      CommitPtr a = peel_to_commit(repo, q.a), b = peel_to_commit(repo, q.b);
      if (!a || !b) return std::nullopt;
      if (git_oid_equal(git_commit_id(a.get()), git_commit_id(b.get()))) return answer("");
      int rc = git_graph_descendant_of(repo, git_commit_id(b.get()), git_commit_id(a.get()));
      if (rc < 0) return std::nullopt;
      return answer("", rc == 1 ? 0 : 1);
    }
    case QuestionKind::FirstParentTrees: {
      CommitPtr cur = peel_to_commit(repo, q.x);
      if (!cur) return std::nullopt;
      std::string out;
      int printed = 0;
      while (true) {
        out += commit_oid(cur).hex();
        out.push_back('\0');
        out += native_objects::to_oid(*git_commit_tree_id(cur.get())).hex() + "\n";
        ++printed;
        if (git_commit_parentcount(cur.get()) == 0) break;
        CommitPtr parent = first_parent(cur);
        if (!parent) return std::nullopt;
        if (printed == kFirstParentLimit) break;
        cur = std::move(parent);
      }
      return answer(std::move(out));
    }
    case QuestionKind::CommitTime: {
      CommitPtr c = peel_to_commit(repo, q.x);
      if (!c) return std::nullopt;
      const git_signature* s = git_commit_committer(c.get());
      if (s == nullptr) return std::nullopt;
      return answer(std::to_string(static_cast<std::int64_t>(s->when.time)) + "\n");
    }
    case QuestionKind::CommitMessage: {
      CommitPtr c = peel_to_commit(repo, q.x);
      if (!c) return std::nullopt;
      auto msg = native_objects::native_message(c.get());
      if (!msg || !util::valid_utf8(*msg)) return std::nullopt;
      return answer(*msg + "\n");
    }
    case QuestionKind::PeeledIds: {
      std::string out;
      for (const auto& spec : q.specs) {
        if (spec.kind == native_objects::PeelKind::Tree) {
          auto t = native_objects::peel_to_tree(repo, spec.id);
          if (!t) return std::nullopt;
          out += t->hex() + "\n";
          continue;
        }
        CommitPtr c = peel_to_commit(repo, spec.id);
        if (!c) return std::nullopt;
        if (spec.kind == native_objects::PeelKind::Commit) {
          out += commit_oid(c).hex() + "\n";
        } else {
          if (git_commit_parentcount(c.get()) == 0) return std::nullopt;
          const git_oid* p = git_commit_parent_id(c.get(), 0);
          if (p == nullptr) return std::nullopt;
          out += native_objects::to_oid(*p).hex() + "\n";
        }
      }
      return answer(std::move(out));
    }
    case QuestionKind::ObjectExists:
      if (!native_objects::object_kind(repo, q.x)) return std::nullopt;
      return answer("");
    case QuestionKind::CommitExists:
      if (!peel_to_commit(repo, q.x)) return std::nullopt;
      return answer("");
    case QuestionKind::ChangedPaths:
    case QuestionKind::TreesDiffer: {
      auto changed = native_objects::changed_paths(repo, q.a, q.b, q.paths);
      if (!changed) return std::nullopt;
      if (q.kind == QuestionKind::TreesDiffer) return answer("", changed->empty() ? 0 : 1);
      std::string out;
      for (const auto& p : *changed) {
        out += p;
        out.push_back('\0');
      }
      if (!util::valid_utf8(out)) return std::nullopt;
      return answer(std::move(out));
    }
    case QuestionKind::CountExcluding:
    case QuestionKind::RangeIds:
    case QuestionKind::RangeMessages:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<GitAnswer> answer_git(const NativeQuestion& q, const fs::path& dir, const std::optional<std::string>& alternates_value) {
  native_objects::ReadContext c = read_context(dir, alternates_value);
  bool settled = false;
  if (auto a = commit_graph_pass(q, c, settled)) return a;
  if (settled) return std::nullopt;
  if (q.kind == QuestionKind::CountExcluding || q.kind == QuestionKind::RangeIds || q.kind == QuestionKind::RangeMessages)
    return std::nullopt;
  if (ReadCacheScope::fresh_read_budget() == 0) return std::nullopt;
  std::vector<Oid> ids = named_ids(q);
  for (const auto& store : c.stores) {
    git_repository* repo = native_objects::store_repository(store);
    if (repo == nullptr) continue;
    bool all = true;
    for (const Oid& id : ids) all = all && native_objects::store_holds(repo, id);
    if (!all) continue;
    if (auto a = answer_with_repository(q, repo)) return a;
  }
  git_repository* whole = native_objects::whole_repository(c.directory, c.extra);
  if (whole == nullptr) return std::nullopt;
  return answer_with_repository(q, whole);
}

std::optional<GitAnswer> answer_git_words(const std::vector<std::string>& args, const fs::path& dir,
                                          const std::optional<std::string>& alternates_value) {
  auto q = native_objects::recognize_question(args);
  if (!q) return std::nullopt;
  return answer_git(*q, dir, alternates_value);
}

namespace {

// A message's first line as the readers above compare it: without its line end, trimmed.
std::string_view subject_key(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return text::trim_white_space(line);
}

// The digits of a subject ending "(#digits)", else empty.
std::string_view subject_number(std::string_view subject) {
  if (subject.size() < 4 || subject.back() != ')') return {};
  std::size_t i = subject.size() - 1;
  std::size_t end = i;
  while (i > 0 && subject[i - 1] >= '0' && subject[i - 1] <= '9') --i;
  if (i == end || i < 2 || subject[i - 1] != '#' || subject[i - 2] != '(') return {};
  return subject.substr(i, end - i);
}

using IdSet = std::unordered_set<Oid, native_objects::OidHash>;

// Whether a message holds one of the needles, as the index below finds them.
bool message_may_matter(std::string_view message, const MessageNeedles& needles) {
  std::string_view subject = subject_key(message);
  for (const auto& s : needles.subjects)
    if (subject_key(s) == subject) return true;
  if (std::string_view n = subject_number(subject); !n.empty())
    for (const auto& wanted : needles.subject_numbers)
      if (wanted == n) return true;
  for (const auto& needle : needles.anywhere)
    if (message.find(needle) != std::string_view::npos) return true;
  return false;
}

// Ranges up to this many commits are read without indexing their tip's history.
constexpr std::size_t kRangeReadAlone = 512;

// Every message of one tip's history, read once, with the subjects and numbers indexed.
struct MessageIndex {
  std::string text;
  std::unordered_map<Oid, std::pair<std::size_t, std::size_t>, native_objects::OidHash> where;  // offset, length
  std::unordered_map<std::string, std::vector<Oid>> subjects;
  std::unordered_map<std::string, std::vector<Oid>> numbers;
  std::unordered_map<std::string, IdSet> holding;  // by needle, filled when first asked
  IdSet unread;  // messages not read in process (an encoding header, none at all): always kept
  bool ok = true;
  std::string_view message(const Oid& id) const {
    auto it = where.find(id);
    return std::string_view(text).substr(it->second.first, it->second.second);
  }
};
thread_local std::unordered_map<std::string, std::shared_ptr<MessageIndex>> t_message_indexes;
// The tips of this scope whose range was once read without an index: a second long range of the
// same tip pays for indexing its whole history.
thread_local std::unordered_set<std::string> t_unindexed_tips;

std::string message_index_key(const native_objects::ReadContext& c, const Oid& tip) {
  return native_objects::store_key_text(c.directory, c.extra) + "\n" + tip.hex();
}

std::shared_ptr<MessageIndex> message_index(const native_objects::ReadContext& c, const Oid& tip) {
  const std::string key = message_index_key(c, tip);
  if (auto it = t_message_indexes.find(key); it != t_message_indexes.end()) return it->second;
  auto index = std::make_shared<MessageIndex>();
  std::vector<Oid> stack{tip};
  IdSet seen{tip};
  while (!stack.empty() && index->ok) {
    Oid id = stack.back();
    stack.pop_back();
    auto rec = native_objects::read_commit(c, id);
    if (!rec) {
      index->ok = false;
      break;
    }
    for (const Oid& p : (*rec)->parents)
      if (seen.insert(p).second) stack.push_back(p);
    auto msg = message_in_context(c, id);
    if (!msg) {
      index->unread.insert(id);
      continue;
    }
    std::string_view subject = subject_key(*msg);
    index->subjects[std::string(subject)].push_back(id);
    if (auto n = subject_number(subject); !n.empty()) index->numbers[std::string(n)].push_back(id);
    index->where.emplace(id, std::pair{index->text.size(), msg->size()});
    index->text += *msg;
  }
  t_message_indexes.emplace(key, index);
  return index;
}

[[maybe_unused]] const bool message_indexes_registered = [] {
  native_objects::add_thread_cache_emptier([] {
    t_message_indexes.clear();
    t_unindexed_tips.clear();
  });
  return true;
}();

// Two full ids and where to read their objects, on the terms a range question is answered in
// process on: a native scope and no GIT_ variable steering git.
struct RangeRead {
  native_objects::Oid a, b;
  native_objects::ReadContext c;
};
std::optional<RangeRead> range_read(const fs::path& dir, const std::optional<fs::path>& extra_store,
                                    const std::string& from, const std::string& to) {
  if (!ReadCacheScope::native_open() || git_environment_steers()) return std::nullopt;
  auto a = native_objects::parse_oid(from);
  auto b = native_objects::parse_oid(to);
  if (!a || !b) return std::nullopt;
  return RangeRead{*a, *b, read_context(dir, extra_store ? std::optional<std::string>(extra_store->string()) : std::nullopt)};
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::string>>> range_messages_matching(
    const fs::path& dir, const std::optional<fs::path>& extra_store, const std::string& from, const std::string& to,
    const MessageNeedles& needles) {
  auto read = range_read(dir, extra_store, from, to);
  if (!read) return std::nullopt;
  const native_objects::Oid& a = read->a;
  const native_objects::Oid& b = read->b;
  const native_objects::ReadContext& c = read->c;
  std::vector<std::pair<std::string, std::string>> out;
  // A range no index covers yet is read by itself when it is short, or the first of its tip: a
  // branch forked at the tip reads nothing below it.
  const std::string key = message_index_key(c, b);
  if (!t_message_indexes.count(key)) {
    auto chain = walks::limited_walk(c, {{a, true}, {b, false}});
    if (!chain) return std::nullopt;
    if (chain->size() <= kRangeReadAlone || t_unindexed_tips.insert(key).second) {
      for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
        auto msg = message_in_context(c, *it);
        if (!msg) return std::nullopt;
        if (!message_may_matter(*msg, needles)) continue;
        if (!util::valid_utf8(*msg)) return std::nullopt;
        out.emplace_back(it->hex(), std::move(*msg));
      }
      return out;
    }
  }
  auto index = message_index(c, b);
  if (!index->ok) return std::nullopt;
  IdSet wanted;
  for (const auto& s : needles.subjects) {
    std::string k(subject_key(s));
    if (auto it = index->subjects.find(k); it != index->subjects.end()) wanted.insert(it->second.begin(), it->second.end());
  }
  for (const auto& n : needles.subject_numbers)
    if (auto it = index->numbers.find(n); it != index->numbers.end()) wanted.insert(it->second.begin(), it->second.end());
  for (const auto& needle : needles.anywhere) {
    auto it = index->holding.find(needle);
    if (it == index->holding.end()) {
      IdSet hits;
      for (const auto& [id, at] : index->where)
        if (std::string_view(index->text).substr(at.first, at.second).find(needle) != std::string_view::npos)
          hits.insert(id);
      it = index->holding.emplace(needle, std::move(hits)).first;
    }
    wanted.insert(it->second.begin(), it->second.end());
  }
  wanted.insert(index->unread.begin(), index->unread.end());
  // The range holds only commits of to's history: where none of them matches, it is not walked.
  if (wanted.empty()) return out;
  auto chain = walks::limited_walk(c, {{a, true}, {b, false}});
  if (!chain) return std::nullopt;
  for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
    if (!wanted.count(*it)) continue;
    if (index->unread.count(*it)) return std::nullopt;
    std::string_view m = index->message(*it);
    if (!util::valid_utf8(m)) return std::nullopt;
    out.emplace_back(it->hex(), std::string(m));
  }
  return out;
}

// A few megabytes cover a branch's changed files; past that, git counts.
constexpr std::uint64_t kLineCountBytes = 64u << 20;

namespace {

// What the commits of a repository touched, kept for the scope: a branch's paths are asked by
// more than one judgement, and branches that share commits share their tree differences.
struct TouchedCache {
  std::unordered_map<Oid, std::vector<std::string>, native_objects::OidHash> by_commit;
  std::map<std::pair<Oid, Oid>, std::vector<std::string>> by_range;
};
thread_local std::unordered_map<std::string, TouchedCache> t_touched;

[[maybe_unused]] const bool touched_registered = [] {
  native_objects::add_thread_cache_emptier([] { t_touched.clear(); });
  return true;
}();

// The paths one commit changed; for a merge, only those that differ from every parent, as a
// combined diff lists them.
const std::vector<std::string>* commit_touched(TouchedCache& cache, git_repository* repo, const Oid& id,
                                               const std::vector<Oid>& parents) {
  if (auto it = cache.by_commit.find(id); it != cache.by_commit.end()) return &it->second;
  std::optional<std::set<std::string>> common;
  for (const Oid& parent : parents) {
    auto changed = native_objects::changed_paths(repo, parent, id, {});
    if (!changed) return nullptr;
    if (!common) {
      common = std::move(*changed);
    } else {
      for (auto it = common->begin(); it != common->end();) it = changed->count(*it) ? std::next(it) : common->erase(it);
    }
    if (common->empty()) break;
  }
  auto& kept = cache.by_commit[id];
  kept.assign(common->begin(), common->end());
  return &kept;
}

}  // namespace

std::optional<std::vector<std::string>> touched_paths(const fs::path& dir, const std::optional<fs::path>& extra_store,
                                                      const std::string& from, const std::string& to) {
  auto read = range_read(dir, extra_store, from, to);
  if (!read) return std::nullopt;
  const native_objects::Oid& a = read->a;
  const native_objects::Oid& b = read->b;
  const native_objects::ReadContext& c = read->c;
  TouchedCache& cache = t_touched[native_objects::store_key_text(c.directory, c.extra)];
  if (auto it = cache.by_range.find({a, b}); it != cache.by_range.end()) return it->second;
  auto chain = walks::limited_walk(c, {{a, true}, {b, false}});
  if (!chain) return std::nullopt;
  git_repository* repo = chain->empty() ? nullptr : native_objects::whole_repository(c.directory, c.extra);
  if (!chain->empty() && repo == nullptr) return std::nullopt;
  std::set<std::string> touched;
  for (const Oid& id : *chain) {
    auto rec = native_objects::read_commit(c, id);
    if (!rec) return std::nullopt;
    if ((*rec)->parents.empty()) return std::nullopt;
    const std::vector<std::string>* paths = commit_touched(cache, repo, id, (*rec)->parents);
    if (paths == nullptr) return std::nullopt;
    touched.insert(paths->begin(), paths->end());
  }
  std::vector<std::string> out(touched.begin(), touched.end());
  cache.by_range.emplace(std::pair{a, b}, out);
  return out;
}

Tri some_path_loses_lines(const fs::path& dir, const std::optional<fs::path>& extra_store, const std::string& a,
                          const std::string& b) {
  auto read = range_read(dir, extra_store, a, b);
  if (!read) return Tri::CannotTell;
  git_repository* repo = native_objects::whole_repository(read->c.directory, read->c.extra);
  if (repo == nullptr) return Tri::CannotTell;
  auto loses = native_objects::some_path_loses_lines(repo, read->a, read->b, kLineCountBytes);
  if (!loses) return Tri::CannotTell;
  return *loses ? Tri::Yes : Tri::No;
}

}  // namespace korvel::native_refs
