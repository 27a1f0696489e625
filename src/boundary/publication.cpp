#include "boundary/publication.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "boundary/derive/derive.hpp"
#include "boundary/git_error.hpp"
#include "boundary/matcher/matcher.hpp"
#include "boundary/message.hpp"
#include "boundary/readings.hpp"
#include "boundary/scope/scope.hpp"
#include "git/git_text.hpp"
#include "git/history.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/origin_settings.hpp"
#include "git/runner.hpp"
#include "git/verbs.hpp"
#include "native_objects/handles.hpp"
#include "native_objects/loose.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/native_refs.hpp"
#include "native_refs/origin_urls.hpp"
#include "platform/system.hpp"
#include "registry/identity_key.hpp"
#include "registry/public_destination.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "utf8/utf8.hpp"

namespace korvel::boundary {
namespace {

using native_objects::CommitPtr;
using native_objects::ObjectPtr;
using native_objects::RepoPtr;
using native_objects::TreePtr;
using Clock = std::chrono::steady_clock;

struct RevwalkFree {
  void operator()(git_revwalk* w) const noexcept { git_revwalk_free(w); }
};
struct PatchFree {
  void operator()(git_patch* p) const noexcept { git_patch_free(p); }
};
struct EntryFree {
  void operator()(git_tree_entry* e) const noexcept { git_tree_entry_free(e); }
};

struct CommitEntry {
  git_oid id;
  std::vector<native_objects::Oid> parents;
  std::vector<std::string> messages;  // the readings of its message, the declared one first
};

std::string failure(std::string_view what, int code) { return std::string(what) + git_error_text(code); }

std::string_view blob_bytes(const git_blob* blob) {
  return {static_cast<const char*>(git_blob_rawcontent(blob)), static_cast<std::size_t>(git_blob_rawsize(blob))};
}

std::string display_path(const char* raw) {
  std::string text = utf8::lossy(raw);
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

std::string without_trailing(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return std::string(s);
}

std::optional<git_oid> resolve_commit(git_repository* repo, const std::string& spec, int& rc) {
  git_object* raw = nullptr;
  rc = git_revparse_single(&raw, repo, spec.c_str());
  if (rc != 0) return std::nullopt;
  ObjectPtr obj(raw);
  git_object* peeled = nullptr;
  rc = git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT);
  if (rc != 0) return std::nullopt;
  ObjectPtr commit(peeled);
  return *git_object_id(commit.get());
}

// Two trees compared as the library's tree-to-tree difference compares them (type changes
// included, no rename detection, entries in path order, both paths of an entry set), giving the
// same entries, but stepping over each subtree the two sides share by id rather than walking it
// entry by entry: a merge compared with its second parent shares most of its tree.
class TreeDiff {
 public:
  using Sink = std::function<std::optional<std::string>(const git_diff_delta&)>;
  TreeDiff(git_repository* repo, Sink sink) : repo_(repo), sink_(std::move(sink)) {}
  std::optional<std::string> run(const git_tree* old_tree, const git_tree* new_tree) {
    path_.clear();
    return walk(old_tree, new_tree);
  }

 private:
  static bool is_tree(const git_tree_entry* e) { return git_tree_entry_filemode_raw(e) == GIT_FILEMODE_TREE; }
  // Git's order of tree entries: a tree's name compares as if it ended in "/".
  static int order(const git_tree_entry* a, const git_tree_entry* b) {
    const std::string_view x = git_tree_entry_name(a), y = git_tree_entry_name(b);
    const std::size_t n = std::min(x.size(), y.size());
    if (const int c = std::memcmp(x.data(), y.data(), n)) return c;
    const unsigned cx = x.size() > n ? static_cast<unsigned char>(x[n]) : is_tree(a) ? '/' : 0;
    const unsigned cy = y.size() > n ? static_cast<unsigned char>(y[n]) : is_tree(b) ? '/' : 0;
    return static_cast<int>(cx) - static_cast<int>(cy);
  }
  static void fill(git_diff_file& f, const git_tree_entry* e) {
    f.id = *git_tree_entry_id(e);
    f.mode = static_cast<std::uint16_t>(git_tree_entry_filemode_raw(e));
    f.flags = GIT_DIFF_FLAG_VALID_ID;
  }
  std::optional<std::string> give(git_delta_t status, const git_tree_entry* o, const git_tree_entry* n) {
    git_diff_delta d{};
    d.status = status;
    d.nfiles = (o && n) ? 2 : 1;
    if (o) fill(d.old_file, o);
    if (n) fill(d.new_file, n);
    d.old_file.path = d.new_file.path = path_.c_str();
    return sink_(d);
  }
  std::optional<std::string> subtree(const git_tree_entry* e, git_tree*& out) {
    const int rc = git_tree_lookup(&out, repo_, git_tree_entry_id(e));
    if (rc != 0) return failure("a commit cannot be diffed: ", rc);
    return std::nullopt;
  }
  // One entry on one side only: a file added or deleted, or each file of a tree.
  std::optional<std::string> alone(const git_tree_entry* e, bool is_old) {
    const std::size_t at = path_.size();
    path_.append(git_tree_entry_name(e));
    std::optional<std::string> failed;
    if (is_tree(e)) {
      git_tree* raw = nullptr;
      failed = subtree(e, raw);
      TreePtr tree(raw);
      if (!failed) {
        path_.push_back('/');
        failed = is_old ? walk(tree.get(), nullptr) : walk(nullptr, tree.get());
      }
    } else {
      failed = is_old ? give(GIT_DELTA_DELETED, e, nullptr) : give(GIT_DELTA_ADDED, nullptr, e);
    }
    path_.resize(at);
    return failed;
  }
  std::optional<std::string> both(const git_tree_entry* o, const git_tree_entry* n) {
    const unsigned om = git_tree_entry_filemode_raw(o), nm = git_tree_entry_filemode_raw(n);
    const bool same_id = git_oid_equal(git_tree_entry_id(o), git_tree_entry_id(n));
    if (is_tree(o)) {
      if (same_id) return std::nullopt;
      const std::size_t at = path_.size();
      path_.append(git_tree_entry_name(o)).push_back('/');
      git_tree *raw_old = nullptr, *raw_new = nullptr;
      std::optional<std::string> failed = subtree(o, raw_old);
      TreePtr old_tree(raw_old);
      if (!failed) failed = subtree(n, raw_new);
      TreePtr new_tree(raw_new);
      if (!failed) failed = walk(old_tree.get(), new_tree.get());
      path_.resize(at);
      return failed;
    }
    git_delta_t status = GIT_DELTA_MODIFIED;
    if ((om & 0170000) != (nm & 0170000)) status = GIT_DELTA_TYPECHANGE;
    else if (same_id && om == nm && !git_oid_is_zero(git_tree_entry_id(o))) return std::nullopt;
    const std::size_t at = path_.size();
    path_.append(git_tree_entry_name(o));
    std::optional<std::string> failed = give(status, o, n);
    path_.resize(at);
    return failed;
  }
  std::optional<std::string> walk(const git_tree* a, const git_tree* b) {
    const std::size_t na = a ? git_tree_entrycount(a) : 0, nb = b ? git_tree_entrycount(b) : 0;
    std::size_t i = 0, j = 0;
    while (i < na || j < nb) {
      const git_tree_entry* x = i < na ? git_tree_entry_byindex(a, i) : nullptr;
      const git_tree_entry* y = j < nb ? git_tree_entry_byindex(b, j) : nullptr;
      const int c = !x ? 1 : !y ? -1 : order(x, y);
      std::optional<std::string> failed;
      if (c < 0) {
        failed = alone(x, true);
        ++i;
      } else if (c > 0) {
        failed = alone(y, false);
        ++j;
      } else {
        failed = both(x, y);
        ++i;
        ++j;
      }
      if (failed) return failed;
    }
    return std::nullopt;
  }

  git_repository* repo_;
  Sink sink_;
  std::string path_;
};

// One difference entry as the tree comparison found it; its paths are set to `path` when it is
// handed on.
struct FoundDelta {
  git_diff_delta delta;
  std::string path;
};
// The difference entries of a run of commits, in order, and the failure the comparison stopped at.
struct DiffChunk {
  std::vector<FoundDelta> deltas;
  std::optional<std::string> failed;
};

// Each commit of commits[begin, end) compared with each of its parents (a root commit with the
// empty tree).
DiffChunk diff_commits(git_repository* repo, const std::vector<CommitEntry>& commits, std::size_t begin,
                       std::size_t end) {
  DiffChunk out;
  TreeDiff diff(repo, [&](const git_diff_delta& delta) -> std::optional<std::string> {
    out.deltas.push_back({delta, delta.new_file.path});
    return std::nullopt;
  });
  auto stop = [&](std::string_view what, int rc) {
    out.failed = failure(what, rc);
    return out;
  };
  for (std::size_t n = begin; n < end; ++n) {
    const CommitEntry& entry = commits[n];
    git_commit* raw = nullptr;
    if (int rc = git_commit_lookup(&raw, repo, &entry.id); rc != 0) return stop("a commit's tree cannot be read: ", rc);
    CommitPtr commit(raw);
    git_tree* raw_tree = nullptr;
    if (int rc = git_commit_tree(&raw_tree, commit.get()); rc != 0) return stop("a commit's tree cannot be read: ", rc);
    TreePtr tree(raw_tree);
    std::vector<TreePtr> parents;
    for (const native_objects::Oid& p : entry.parents) {
      git_oid pid = native_objects::to_git(p);
      git_commit* raw_parent = nullptr;
      if (int rc = git_commit_lookup(&raw_parent, repo, &pid); rc != 0)
        return stop("a parent's tree cannot be read: ", rc);
      CommitPtr parent(raw_parent);
      git_tree* raw_ptree = nullptr;
      if (int rc = git_commit_tree(&raw_ptree, parent.get()); rc != 0) return stop("a parent's tree cannot be read: ", rc);
      parents.emplace_back(raw_ptree);
    }
    if (parents.empty()) parents.emplace_back(nullptr);  // a root commit is compared with the empty tree
    for (const TreePtr& parent : parents)
      if (auto failed = diff.run(parent.get(), tree.get())) {
        out.failed = std::move(failed);
        return out;
      }
  }
  return out;
}

// Commits compared a run at a time.
constexpr std::size_t kDiffChunk = 256;

// Hands each difference entry of the commits on, in the order of the commits and of each
// comparison, stopping at the first failure, the comparison's or `hand_on`'s. Reading and
// inflating trees is most of a long history's cost, and each comparison stands alone: on a long
// history worker threads (each with the repository opened for itself) compare runs of commits
// ahead of the one handing them on, a bounded number of runs ahead.
std::optional<std::string> compare_trees(git_repository* repo, const std::filesystem::path& path,
                                         const std::vector<CommitEntry>& commits,
                                         const std::function<std::optional<std::string>(const git_diff_delta&)>& hand_on) {
  const std::size_t chunks = (commits.size() + kDiffChunk - 1) / kDiffChunk;
  auto deliver = [&](DiffChunk& chunk) -> std::optional<std::string> {
    for (FoundDelta& found : chunk.deltas) {
      found.delta.old_file.path = found.delta.new_file.path = found.path.c_str();
      if (auto failed = hand_on(found.delta)) return failed;
    }
    return std::move(chunk.failed);
  };
  auto one_by_one = [&]() -> std::optional<std::string> {
    for (std::size_t i = 0; i < chunks; ++i) {
      DiffChunk chunk = diff_commits(repo, commits, i * kDiffChunk, std::min(commits.size(), (i + 1) * kDiffChunk));
      if (auto failed = deliver(chunk)) return failed;
    }
    return std::nullopt;
  };
  // A libgit2 built without threads cannot be read from more than one.
  const bool threaded = (git_libgit2_features() & GIT_FEATURE_THREADS) != 0;
  const std::size_t workers =
      threaded ? std::min<std::size_t>({platform::usable_hardware_threads(), 4, chunks > 1 ? chunks : 0}) : 0;
  if (workers < 2) return one_by_one();

  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::optional<DiffChunk>> done;
    std::size_t next = 0, handed = 0;
    bool stop = false;
  } shared;
  shared.done.resize(chunks);
  const std::size_t ahead = workers * 4;
  auto work = [&] {
    git_repository* raw = nullptr;
    const int opened = git_repository_open(&raw, path.c_str());
    RepoPtr own(raw);
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock held(shared.lock);
        shared.changed.wait(held, [&] { return shared.stop || shared.next >= chunks || shared.next < shared.handed + ahead; });
        if (shared.stop || shared.next >= chunks) return;
        i = shared.next++;
      }
      DiffChunk chunk;
      if (opened != 0) chunk.failed = failure("the repository cannot be opened: ", opened);
      else chunk = diff_commits(own.get(), commits, i * kDiffChunk, std::min(commits.size(), (i + 1) * kDiffChunk));
      {
        std::lock_guard held(shared.lock);
        shared.done[i] = std::move(chunk);
      }
      shared.changed.notify_all();
    }
  };
  std::vector<std::thread> threads;
  struct Joined {
    Shared& shared;
    std::vector<std::thread>& threads;
    ~Joined() {
      {
        std::lock_guard held(shared.lock);
        shared.stop = true;
      }
      shared.changed.notify_all();
      for (std::thread& t : threads) t.join();
    }
  } joined{shared, threads};
  for (std::size_t n = 0; n < workers; ++n) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones started do the work, or this one does
    }
  }
  if (threads.empty()) return one_by_one();
  for (std::size_t i = 0; i < chunks; ++i) {
    DiffChunk chunk;
    {
      std::unique_lock held(shared.lock);
      shared.changed.wait(held, [&] { return shared.done[i].has_value(); });
      chunk = std::move(*shared.done[i]);
      shared.done[i].reset();
      shared.handed = i + 1;
    }
    shared.changed.notify_all();
    if (auto failed = deliver(chunk)) return failed;
  }
  return std::nullopt;
}

// Where the history's changes go: `seen` answers whether a difference entry was searched
// before (and counts it again), so that its content need not be read; every other one is read
// into its change record and handed to `change` (which may end the reading with a failure).
struct ChangeSink {
  std::function<bool(const git_diff_delta&)> seen;
  std::function<std::optional<ReadFailure>(const git_diff_delta&, ChangeRecord&&)> change;
};
// The history the destination lacks: its commit entries, each change handed to `sink`; or the failure.
std::optional<std::string> read_history(git_repository* repo, const PublicationInput& in,
                                        std::vector<CommitEntry>& commits, const ChangeSink& sink) {
  int rc = 0;
  std::optional<git_oid> tip = resolve_commit(repo, in.revision, rc);
  if (!tip) return failure("the published revision does not resolve: ", rc);
  git_revwalk* raw_walk = nullptr;
  if ((rc = git_revwalk_new(&raw_walk, repo)) != 0) return failure("history cannot be walked: ", rc);
  std::unique_ptr<git_revwalk, RevwalkFree> walk(raw_walk);
  if ((rc = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_REVERSE)) != 0 ||
      (rc = git_revwalk_push(walk.get(), &*tip)) != 0)
    return failure("history cannot be walked: ", rc);
  if (in.base) {
    std::optional<git_oid> base = resolve_commit(repo, *in.base, rc);
    if (!base) return failure("the destination base does not resolve: ", rc);
    if ((rc = git_revwalk_hide(walk.get(), &*base)) != 0) return failure("history cannot be walked: ", rc);
  }
  git_odb* raw_odb = nullptr;
  if ((rc = git_repository_odb(&raw_odb, repo)) != 0) return failure("a commit cannot be read: ", rc);
  native_objects::OdbPtr odb(raw_odb);
  git_oid id;
  while ((rc = git_revwalk_next(&id, walk.get())) == 0) {
    git_commit* raw = nullptr;
    if ((rc = git_commit_lookup(&raw, repo, &id)) != 0) return failure("a commit cannot be read: ", rc);
    CommitPtr commit(raw);
    auto message = read_message(odb.get(), id);
    if (const int* code = std::get_if<int>(&message)) return failure("a commit cannot be read: ", *code);
    commits.push_back({id, native_objects::commit_parent_ids(commit.get()),
                       std::move(std::get<std::vector<std::string>>(message))});
  }
  if (rc != GIT_ITEROVER) return failure("history cannot be walked: ", rc);

  const std::vector<std::filesystem::path> objects = native_objects::object_directories(repo);
  auto hand_on = [&](const git_diff_delta& delta) -> std::optional<std::string> {
    if (sink.seen(delta)) return std::nullopt;
    auto record = read_change(repo, objects, delta);
    if (auto* f = std::get_if<ReadFailure>(&record)) return std::move(f->text);
    if (auto f = sink.change(delta, std::move(std::get<ChangeRecord>(record)))) return std::move(f->text);
    return std::nullopt;
  };
  return compare_trees(repo, in.repository, commits, hand_on);
}

// The destination's base tree, for the removal rule; none when it cannot be had.
TreePtr base_tree(git_repository* repo, const std::optional<std::string>& base) {
  if (!base) return nullptr;
  git_object* raw = nullptr;
  if (git_revparse_single(&raw, repo, base->c_str()) != 0) return nullptr;
  ObjectPtr obj(raw);
  git_object* peeled = nullptr;
  if (git_object_peel(&peeled, obj.get(), GIT_OBJECT_TREE) != 0) return nullptr;
  return TreePtr(reinterpret_cast<git_tree*>(peeled));
}

bool has_entry(git_tree* tree, const std::string& path) {
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree, path.c_str()) != 0) return false;
  git_tree_entry_free(raw);
  return true;
}

// The runs the base carries at a path in one reading (for Text: its lines, trailing carriage
// returns removed); empty when the entry is missing, no blob, or unreadable.
std::unordered_set<std::string> base_runs(git_repository* repo, git_tree* tree, const std::string& path,
                                          const Reading& reading) {
  std::unordered_set<std::string> out;
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree, path.c_str()) != 0) return out;
  std::unique_ptr<git_tree_entry, EntryFree> entry(raw);
  git_object* obj_raw = nullptr;
  if (git_tree_entry_to_object(&obj_raw, repo, entry.get()) != 0) return out;
  ObjectPtr obj(obj_raw);
  git_object* peeled = nullptr;
  if (git_object_peel(&peeled, obj.get(), GIT_OBJECT_BLOB) != 0) return out;
  ObjectPtr blob_obj(peeled);
  const std::string_view bytes = blob_bytes(reinterpret_cast<const git_blob*>(blob_obj.get()));
  if (reading.kind != ReadingKind::Text) {
    for_each_run(bytes, reading, [&](std::string_view run) { out.emplace(run); });
    return out;
  }
  std::string storage;
  std::optional<TextContent> text = as_text(bytes, storage);
  if (!text) storage = utf8::lossy(bytes);
  LineIterator lines{text ? text->text : std::string_view(storage)};
  while (auto line = next_trimmed_line(lines)) out.insert(std::move(*line));
  return out;
}

// Texts of a whole piece at a time, cut after a line's end: a piece is searched whole, and its
// lines one by one only when that finds a term, as a long text is. Lines are given in place or
// gathered, each line with the terms found in it handed to `hit`.
constexpr std::size_t kPiece = std::size_t{1} << 20;
class LineSearch {
 public:
  using Hit = std::function<void(std::string_view line, const std::vector<std::uint64_t>& found)>;
  LineSearch(const TermMatcher& matcher, Hit hit) : matcher_(matcher), hit_(std::move(hit)) {}
  // A text of lines, searched where it lies.
  void text(std::string_view t) {
    while (!t.empty()) {
      std::size_t cut = t.size() <= kPiece ? std::string_view::npos : t.find('\n', kPiece);
      cut = cut == std::string_view::npos ? t.size() : cut + 1;
      piece(t.substr(0, cut));
      t.remove_prefix(cut);
    }
  }
  // One line, without its "\n"; gathered until flush().
  void line(std::string_view l) {
    buffer_.append(l).push_back('\n');
    if (buffer_.size() >= kPiece) flush();
  }
  void flush() {
    if (!buffer_.empty()) piece(buffer_);
    buffer_.clear();
  }

 private:
  void piece(std::string_view p) {
    if (matcher_.search(p).empty()) return;
    split_lines(p, [&](std::string_view l) {
      if (auto found = matcher_.search(l); !found.empty()) hit_(l, found);
    });
  }
  const TermMatcher& matcher_;
  Hit hit_;
  std::string buffer_;
};

// The first line each text differs from the other in, and the first of the lines both end with:
// the line patch of what lies between is the patch of the whole (most of a large file is the same
// on both sides, and need not be diffed).
std::pair<std::size_t, std::size_t> common_lines(std::string_view a, std::string_view b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t p = 0;
  while (p + 8 <= shorter && std::memcmp(a.data() + p, b.data() + p, 8) == 0) p += 8;
  while (p < shorter && a[p] == b[p]) ++p;
  if (p == a.size() && p == b.size()) return {p, 0};
  const std::size_t nl = a.substr(0, p).rfind('\n');
  const std::size_t prefix = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t s = 0;
  const std::size_t room = shorter - prefix;
  while (s < room && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  // The common end begins a line on both sides, or is cut to the line after its first "\n".
  auto begins_line = [&](std::string_view t) { return t.size() - s == prefix || t[t.size() - s - 1] == '\n'; };
  if (s > 0 && !(begins_line(a) && begins_line(b))) {
    const std::size_t first = a.substr(a.size() - s).find('\n');
    s = first == std::string_view::npos ? 0 : s - first - 1;
  }
  return {prefix, s};
}

// Findings for one change record, searched from its sides' content.
class ChangeSearch {
 public:
  ChangeSearch(git_repository* repo, git_tree* base, const TermMatcher& matcher, const DerivedTerms& terms,
               Findings& findings)
      : repo_(repo), base_(base), matcher_(matcher), terms_(terms), findings_(findings) {}

  std::optional<ReadFailure> search(const ChangeRecord& c, std::uint64_t& bytes) {
    const std::string new_at = c.new_path.value_or(""), old_at = c.old_path.value_or("");
    if (c.path_is_new && c.new_path) report(matcher_.search(*c.new_path), Surface::Path, *c.new_path);
    if (c.path_is_deleted && c.old_path) {
      auto found = matcher_.search(*c.old_path);
      if (!found.empty() && !(base_ && c.old_tree_path && has_entry(base_, *c.old_tree_path)))
        report(found, Surface::Removal, *c.old_path);
    }
    const ContentSide &o = c.old_side, &n = c.new_side;
    switch (c.status) {
      case GIT_DELTA_ADDED:
        if (n.content) bytes += added(n, new_at);
        break;
      case GIT_DELTA_DELETED:
        if (o.content) bytes += removed(o, {}, c.old_tree_path, old_at);
        break;
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_TYPECHANGE:
        if (!o.content || !n.content) break;
        if (o.is_text && n.is_text) {
          if (auto failed = patch(c, bytes)) return failed;
          // The line patch searched the texts; their ISO-2022 readings are searched as wholes.
          added(n, new_at, &o, true);
          removed(o, &n, c.old_tree_path, old_at, true);
          break;
        }
        bytes += added(n, new_at, &o) + removed(o, &n, c.old_tree_path, old_at);
        break;
      default: break;
    }
    return std::nullopt;
  }

 private:
  void report(const std::vector<std::uint64_t>& found, Surface surface, const std::string& at,
              const std::optional<std::string>& reading = std::nullopt) {
    for (std::uint64_t index : found) {
      findings_.push_back(scope::term_finding(terms_, surface, at, index));
      std::get<TermFinding>(findings_.back()).reading = reading;
    }
  }

  // The readings a side is searched in: its text (and the ISO-2022 decodings of a text that holds
  // their escapes), or every legible reading of it.
  static std::vector<Reading> readings(const ContentSide& side) {
    if (!side.is_text) return readings_of(side.bytes());
    std::vector<Reading> out{Reading{}};
    if (!side.decoded)
      for (Reading& r : escaped_readings(side.text())) out.push_back(std::move(r));
    return out;
  }

  // What a side adds: every line of it, or for one that changes `other`, the lines (runs) of each
  // reading `other` does not have. Text gives a finding per line and term; its other readings and
  // content that is not text, one per term, with the first reading that found it. The bytes read.
  // `beyond_text`: the text itself was searched already (as a line patch).
  std::size_t added(const ContentSide& side, const std::string& at, const ContentSide* other = nullptr,
                    bool beyond_text = false) {
    const std::vector<Reading> all = readings(side);
    std::size_t first = 0;
    if (side.is_text && (!other || beyond_text)) {
      if (!beyond_text) {
        LineSearch lines(matcher_, [&](std::string_view, const auto& found) { report(found, Surface::Content, at, side.reading); });
        lines.text(side.text());
      }
      first = 1;
    }
    std::vector<std::uint64_t> given;
    for (std::size_t i = first; i < all.size(); ++i) {
      const Reading& reading = all[i];
      const auto hits = hits_in(side, reading);
      if (hits.empty()) continue;
      const auto there = other ? runs_of(*other, reading) : std::unordered_set<std::string>();
      for (const auto& [line, found] : hits)
        if (!there.count(line)) give(found, Surface::Content, at, reading, side, given);
    }
    if (beyond_text) return 0;
    return side.is_text ? side.text().size() : side.bytes().size();
  }

  // What a side removes (likewise, against `other` when it changes into one), less what the
  // destination's base carries at the old path.
  std::size_t removed(const ContentSide& side, const ContentSide* other, const std::optional<std::string>& tree_path,
                      const std::string& at, bool beyond_text = false) {
    std::vector<std::uint64_t> given;
    const std::vector<Reading> all = readings(side);
    for (std::size_t i = beyond_text && side.is_text ? 1 : 0; i < all.size(); ++i) {
      const Reading& reading = all[i];
      const auto hits = hits_in(side, reading);
      if (hits.empty()) continue;
      const auto there = other ? runs_of(*other, reading) : std::unordered_set<std::string>();
      std::optional<std::unordered_set<std::string>> carried;
      for (const auto& [line, found] : hits) {
        if (there.count(line)) continue;
        if (base_ && tree_path) {
          if (!carried) carried = base_runs(repo_, base_, *tree_path, reading);
          if (carried->count(line)) continue;
        }
        give(found, Surface::Removal, at, reading, side, given);
      }
    }
    if (beyond_text) return 0;
    return side.is_text ? side.text().size() : side.bytes().size();
  }

  // Text: each line's findings; otherwise each term once for the side, in the first reading.
  void give(const std::vector<std::uint64_t>& found, Surface surface, const std::string& at, const Reading& reading,
            const ContentSide& side, std::vector<std::uint64_t>& given) {
    if (side.is_text && reading.kind == ReadingKind::Text) return report(found, surface, at, side.reading);
    std::vector<std::uint64_t> fresh;
    for (std::uint64_t index : found)
      if (std::find(given.begin(), given.end(), index) == given.end()) {
        fresh.push_back(index);
        given.push_back(index);
      }
    report(fresh, surface, at, reading.name());
  }

  // The lines (runs) of one reading of a side that hold a term, with the terms.
  std::vector<std::pair<std::string, std::vector<std::uint64_t>>> hits_in(const ContentSide& side,
                                                                         const Reading& reading) {
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> hits;
    LineSearch lines(matcher_, [&](std::string_view line, const auto& found) { hits.emplace_back(line, found); });
    if (side.is_text && reading.kind == ReadingKind::Text) {
      lines.text(side.text());
      return hits;
    }
    ReadingText text(side.bytes(), reading, matcher_.shortest());
    for (std::string piece; text.next(piece);) lines.text(piece);
    return hits;
  }

  static std::unordered_set<std::string> runs_of(const ContentSide& side, const Reading& reading) {
    std::unordered_set<std::string> out;
    if (side.is_text && reading.kind == ReadingKind::Text) {
      split_lines(side.text(), [&](std::string_view line) { out.emplace(line); });
      return out;
    }
    for_each_run(side.bytes(), reading, [&](std::string_view run) { out.emplace(run); });
    return out;
  }

  // Two texts: the lines their line patch adds and removes, without context lines.
  std::optional<ReadFailure> patch(const ChangeRecord& c, std::uint64_t& bytes) {
    const std::string new_at = c.new_path.value_or(""), old_at = c.old_path.value_or("");
    const std::string_view a = c.old_side.text(), b = c.new_side.text();
    const auto [prefix, suffix] = common_lines(a, b);
    const std::string_view old_middle = a.substr(prefix, a.size() - prefix - suffix);
    const std::string_view new_middle = b.substr(prefix, b.size() - prefix - suffix);
    if (old_middle.empty() && new_middle.empty()) return std::nullopt;
    git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
    opts.context_lines = 0;
    opts.interhunk_lines = 0;
    opts.flags = GIT_DIFF_FORCE_TEXT;  // a control byte must not make it a binary patch nothing reads
    git_patch* raw = nullptr;
    int rc = git_patch_from_buffers(&raw, old_middle.data(), old_middle.size(), c.old_tree_path ? c.old_tree_path->c_str() : nullptr,
                                    new_middle.data(), new_middle.size(), nullptr, &opts);
    if (rc != 0) return ReadFailure{failure("a file cannot be diffed: ", rc)};
    std::unique_ptr<git_patch, PatchFree> patch(raw);
    // What the additions hold is reported first, then what the removals hold.
    LineSearch additions(matcher_, [&](std::string_view, const auto& found) {
      report(found, Surface::Content, new_at, c.new_side.reading);
    });
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> removed;
    LineSearch removals(matcher_, [&](std::string_view line, const auto& found) { removed.emplace_back(line, found); });
    const std::size_t hunks = git_patch_num_hunks(patch.get());
    for (std::size_t h = 0; h < hunks; ++h) {
      int lines = git_patch_num_lines_in_hunk(patch.get(), h);
      if (lines < 0) return ReadFailure{failure("a file cannot be diffed: ", lines)};
      for (int l = 0; l < lines; ++l) {
        const git_diff_line* line = nullptr;
        if ((rc = git_patch_get_line_in_hunk(&line, patch.get(), h, static_cast<std::size_t>(l))) != 0)
          return ReadFailure{failure("a file cannot be diffed: ", rc)};
        LineSearch* into = line->origin == GIT_DIFF_LINE_ADDITION   ? &additions
                           : line->origin == GIT_DIFF_LINE_DELETION ? &removals
                                                                    : nullptr;
        if (!into) continue;
        std::string_view content(line->content, line->content_len);
        while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
        into->line(content);
        bytes += content.size() + 1;
      }
    }
    additions.flush();
    removals.flush();
    std::optional<std::unordered_set<std::string>> carried;
    for (const auto& [line, found] : removed) {
      if (base_ && c.old_tree_path) {
        if (!carried) carried = base_runs(repo_, base_, *c.old_tree_path, Reading{});
        if (carried->count(line)) continue;
      }
      report(found, Surface::Removal, old_at, c.old_side.reading);
    }
    return std::nullopt;
  }

  git_repository* repo_;
  git_tree* base_;
  const TermMatcher& matcher_;
  const DerivedTerms& terms_;
  Findings& findings_;
};

}  // namespace

std::string_view BlobContent::bytes() const { return blob ? blob_bytes(blob.get()) : loose.bytes(); }

std::optional<std::string> next_trimmed_line(LineIterator& lines) {
  if (lines.done || lines.rest.empty()) {
    lines.done = true;
    return std::nullopt;
  }
  std::size_t nl = lines.rest.find('\n');
  std::string_view line = lines.rest.substr(0, nl);
  if (nl == std::string_view::npos) {
    lines.rest = {};
    lines.done = true;
  } else {
    lines.rest.remove_prefix(nl + 1);
  }
  return without_trailing(line, "\r");
}

BlobRead read_blob_text(git_repository* repo, const std::vector<std::filesystem::path>& objects, const git_oid& id) {
  if (git_oid_is_zero(&id)) return std::monostate{};
  BlobContent content;
  auto loose = native_objects::read_loose_blob(objects, id);
  if (auto* f = std::get_if<std::string>(&loose)) return ReadFailure{"a blob cannot be read: " + *f};
  if (auto* b = std::get_if<native_objects::LooseBlob>(&loose)) {
    content.loose = std::move(*b);
    return content;
  }
  git_blob* raw = nullptr;
  int rc = git_blob_lookup(&raw, repo, &id);
  if (rc == GIT_ENOTFOUND) return std::monostate{};
  if (rc != 0) return ReadFailure{failure("a blob cannot be read: ", rc)};
  content.blob.reset(raw);
  return content;
}

std::variant<ChangeRecord, ReadFailure> read_change(git_repository* repo, const std::vector<std::filesystem::path>& objects,
                                                    const git_diff_delta& delta) {
  switch (delta.status) {
    case GIT_DELTA_UNMODIFIED: case GIT_DELTA_ADDED: case GIT_DELTA_DELETED: case GIT_DELTA_MODIFIED:
    case GIT_DELTA_RENAMED: case GIT_DELTA_COPIED: case GIT_DELTA_IGNORED: case GIT_DELTA_UNTRACKED:
    case GIT_DELTA_TYPECHANGE: case GIT_DELTA_UNREADABLE: case GIT_DELTA_CONFLICTED: break;
    default: std::abort();  // libgit2 gave a status it does not define
  }
  ChangeRecord rec;
  rec.status = delta.status;
  if (delta.old_file.path) {
    rec.old_path = display_path(delta.old_file.path);
    rec.old_tree_path = delta.old_file.path;
  }
  if (delta.new_file.path) rec.new_path = display_path(delta.new_file.path);
  rec.path_is_new =
      delta.status == GIT_DELTA_ADDED || delta.status == GIT_DELTA_RENAMED || delta.status == GIT_DELTA_COPIED;
  rec.path_is_deleted = delta.status == GIT_DELTA_DELETED;

  auto side = [&](const git_diff_file& file, ContentSide& into) -> std::optional<ReadFailure> {
    // A submodule's commit is not sent with the publication.
    if (file.mode == GIT_FILEMODE_COMMIT) return std::nullopt;
    const git_oid& id = file.id;
    BlobRead read = read_blob_text(repo, objects, id);
    if (auto* f = std::get_if<ReadFailure>(&read)) return std::move(*f);
    into.missing = std::holds_alternative<std::monostate>(read) && !git_oid_is_zero(&id);
    if (auto* b = std::get_if<BlobContent>(&read)) {
      into.content = std::move(*b);
      if (auto text = as_text(into.bytes(), into.storage)) {
        into.is_text = true;
        into.decoded = text->reading.has_value();
        into.reading = std::move(text->reading);
      }
    }
    return std::nullopt;
  };
  const bool reads_old = delta.status == GIT_DELTA_DELETED || delta.status == GIT_DELTA_MODIFIED ||
                         delta.status == GIT_DELTA_TYPECHANGE;
  const bool reads_new = delta.status == GIT_DELTA_ADDED || delta.status == GIT_DELTA_MODIFIED ||
                         delta.status == GIT_DELTA_TYPECHANGE;
  if (reads_old)
    if (auto f = side(delta.old_file, rec.old_side)) return std::move(*f);
  if (reads_new)
    if (auto f = side(delta.new_file, rec.new_side)) return std::move(*f);
  return rec;
}

ScanResult scan_publication(const PublicationInput& in, const TermScope& scope, const RecordedPublic* recheck) {
  Clock::time_point start = Clock::now();
  ScanResult out;
  BoundaryStats& stats = out.stats;
  Derivation derived = derive::derive_terms(scope, recheck);
  stats.derivation = since(start);
  if (auto* f = std::get_if<DerivationFailure>(&derived)) {
    out.findings.push_back(as_entry(*f));
    out.verdict = BoundaryVerdict::unavailable(f->reason);
    stats.total = since(start);
    return out;
  }
  const DerivedTerms& terms = std::get<DerivedTerms>(derived);
  stats.terms = terms.terms.size();
  stats.identities = terms.identity_count;

  // The matcher is built first, so that each change is searched as it is read and dropped: the
  // content of a publication is never held whole. A matcher that cannot be built leaves the
  // history still read through, for its counts and its own failures.
  Clock::time_point build_start = Clock::now();
  auto built = TermMatcher::build(terms);
  const std::chrono::nanoseconds build_time = since(build_start);
  const TermMatcher* matcher = std::get_if<TermMatcher>(&built);

  Clock::time_point diff_start = Clock::now();
  native_objects::ensure_libgit2();
  std::vector<CommitEntry> commits;
  RepoPtr repo;
  std::optional<std::string> read_failure;
  {
    git_repository* raw = nullptr;
    int rc = git_repository_open(&raw, in.repository.c_str());
    if (rc != 0) read_failure = failure("the repository cannot be opened: ", rc);
    else repo.reset(raw);
  }
  TreePtr base = repo ? base_tree(repo.get(), in.base) : nullptr;
  Findings change_findings;
  std::set<std::string> paths;
  std::chrono::nanoseconds matching{0};
  const TermMatcher none;
  ChangeSearch search(repo.get(), base.get(), matcher ? *matcher : none, terms, change_findings);
  // A merge is compared with each parent, so the same difference (the same blobs at the same
  // paths) comes again and again; what it gave is a function of those alone, and is given again
  // from the findings and bytes its first search added, without its blobs being read.
  struct Searched {
    std::size_t begin, end;  // into change_findings
    std::uint64_t bytes;
  };
  std::unordered_map<std::string, Searched> searched;
  std::string key;
  auto key_of = [&](const git_diff_delta& d) -> const std::string& {
    key.assign(1, static_cast<char>(d.status));
    key.append(reinterpret_cast<const char*>(d.old_file.id.id), GIT_OID_RAWSZ);
    key.append(reinterpret_cast<const char*>(d.new_file.id.id), GIT_OID_RAWSZ);
    key.append(d.old_file.path ? d.old_file.path : "").push_back('\0');
    key.append(d.new_file.path ? d.new_file.path : "").push_back(d.old_file.path ? '\1' : '\2');
    return key;
  };
  ChangeSink sink;
  sink.seen = [&](const git_diff_delta& d) {
    if (!matcher) return false;
    auto it = searched.find(key_of(d));
    if (it == searched.end()) return false;
    if (d.new_file.path) paths.insert(display_path(d.new_file.path));
    else if (d.old_file.path) paths.insert(display_path(d.old_file.path));
    const Searched s = it->second;
    change_findings.reserve(change_findings.size() + (s.end - s.begin));
    for (std::size_t k = s.begin; k < s.end; ++k) change_findings.push_back(change_findings[k]);
    stats.bytes += s.bytes;
    return true;
  };
  // A blob the stores lack (a partial clone's, one in an object store only git reads) would still
  // be sent by git from wherever it finds it: unread, it leaves the check undecided unless the
  // destination's base already holds it.
  std::optional<std::unordered_set<std::string>> base_blobs;
  auto held = [&](const git_oid& id) {
    if (!base) return false;
    if (!base_blobs) {
      base_blobs.emplace();
      git_tree_walk(base.get(), GIT_TREEWALK_PRE, [](const char*, const git_tree_entry* e, void* into) {
        if (git_tree_entry_type(e) == GIT_OBJECT_BLOB)
          static_cast<std::unordered_set<std::string>*>(into)->emplace(
              reinterpret_cast<const char*>(git_tree_entry_id(e)->id), GIT_OID_RAWSZ);
        return 0;
      }, &*base_blobs);
    }
    return base_blobs->count(std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ)) > 0;
  };
  sink.change = [&](const git_diff_delta& d, ChangeRecord&& c) -> std::optional<ReadFailure> {
    if (c.new_path) paths.insert(*c.new_path);
    else if (c.old_path) paths.insert(*c.old_path);
    for (const auto& [side, file, at] : {std::tuple{&c.old_side, &d.old_file, &c.old_path},
                                         std::tuple{&c.new_side, &d.new_file, &c.new_path}})
      if (side->missing && !held(file->id))
        return ReadFailure{fmt::format("a blob the publication carries is not in the object stores: {} at {}",
                                       git_oid_tostr_s(&file->id), at->value_or(""))};
    if (!matcher) return std::nullopt;
    Clock::time_point match_start = Clock::now();
    const std::size_t begin = change_findings.size();
    const std::uint64_t bytes = stats.bytes;
    auto failed = search.search(c, stats.bytes);
    matching += since(match_start);
    if (!failed) searched.emplace(key_of(d), Searched{begin, change_findings.size(), stats.bytes - bytes});
    return failed;
  };
  if (!read_failure) read_failure = read_history(repo.get(), in, commits, sink);
  stats.diff = since(diff_start) - matching;
  if (read_failure) {
    out.findings.push_back(UnavailableEntry{Unavailability::History, std::move(*read_failure), std::nullopt});
    out.verdict = BoundaryVerdict::unavailable(Unavailability::History);
    stats.bytes = 0;
    stats.total = since(start);
    return out;
  }
  stats.commits = commits.size();
  stats.paths = paths.size();
  stats.matcher_build = build_time;
  if (auto* u = std::get_if<UnavailableEntry>(&built)) {
    out.findings.push_back(*u);
    out.verdict = BoundaryVerdict::unavailable(Unavailability::Matcher);
    stats.total = since(start);
    return out;
  }

  // Messages and metadata come first among the findings, then what the changes carry.
  Clock::time_point match_start = Clock::now();
  auto report = [&](const std::vector<std::uint64_t>& found, Surface surface, const std::string& at) {
    for (std::uint64_t index : found) out.findings.push_back(scope::term_finding(terms, surface, at, index));
  };
  for (std::size_t n = 0; n < commits.size(); ++n) {
    std::set<std::uint64_t> found;
    for (const std::string& reading : commits[n].messages)
      for (std::uint64_t index : matcher->search(reading)) found.insert(index);
    report({found.begin(), found.end()}, Surface::CommitMessage, "commit " + std::to_string(n + 1));
  }
  if (in.branch) report(matcher->search(*in.branch), Surface::Branch, "branch");
  if (in.title) report(matcher->search(*in.title), Surface::Title, "title");
  if (in.body) report(matcher->search(*in.body), Surface::Body, "body");
  for (BoundaryFinding& f : change_findings) out.findings.push_back(std::move(f));
  for (const BoundaryFinding& f : out.findings)
    if (const auto* t = std::get_if<TermFinding>(&f)) {
      out.verdict = BoundaryVerdict::refuse(t->surface);
      break;
    }
  stats.matching = matching + since(match_start);
  stats.total = since(start);
  return out;
}

std::variant<std::optional<std::string>, ReadFailure> base_as_origin_holds(const std::filesystem::path& repository,
                                                                          const std::string& base) {
  if (!git::has_origin(repository)) return std::optional<std::string>(base);
  std::optional<std::string> branch;
  for (std::string_view prefix : {"refs/remotes/origin/", "refs/heads/", "origin/"})
    if (base.starts_with(prefix) && base.size() > prefix.size()) {
      branch = base.substr(prefix.size());
      break;
    }
  if (!branch) return ReadFailure{"the destination's base " + base + " names no branch its origin could hold"};
  auto asked = git::branch_exists_on_origin(repository, *branch);
  if (!asked.ok() || asked->kind == git::OriginBranchProbe::Kind::Unanswered)
    return ReadFailure{"the origin cannot be asked where its " + *branch + " is" +
                       (asked.ok() ? std::string() : ": " + asked.error().fmt())};
  if (asked->kind == git::OriginBranchProbe::Kind::Absent) return std::optional<std::string>();
  const std::string& held = asked->id;
  if (!git::object_exists(git::RepoPair(repository), held)) {
    auto fetched = git::fetch_into_locked(repository, held);
    if (!fetched.ok() || !*fetched)
      return ReadFailure{"the origin holds its " + *branch + " at " + held + ", which cannot be fetched" +
                         (fetched.ok() ? std::string() : ": " + fetched.error().fmt())};
  }
  return std::optional<std::string>(held);
}

ScanResult scan_against_origin(const PublicationInput& publication, const TermScope& scope,
                               const RecordedPublic* recheck) {
  if (!publication.base) return scan_publication(publication, scope, recheck);
  Clock::time_point start = Clock::now();
  auto held = base_as_origin_holds(publication.repository, *publication.base);
  if (auto* f = std::get_if<ReadFailure>(&held)) {
    ScanResult out;
    out.findings.push_back(UnavailableEntry{Unavailability::History, std::move(f->text), std::nullopt});
    out.verdict = BoundaryVerdict::unavailable(Unavailability::History);
    out.stats.diff = out.stats.total = since(start);
    return out;
  }
  PublicationInput as_held = publication;
  as_held.base = std::move(std::get<std::optional<std::string>>(held));
  ScanResult out = scan_publication(as_held, scope, recheck);
  out.stats.diff += since(start) - out.stats.total;
  out.stats.total = since(start);
  return out;
}

namespace {

// The repositories and the checkout are named only in the private evidence: the identity checked
// for may be a private one.
Error pushes_elsewhere(const std::filesystem::path& repository, const std::string& named, const std::string& wanted) {
  return destination_refusal(
      "git would push this publication to another repository than the one it is checked for: a URL the origin "
      "pushes to (remote.origin.url, remote.origin.pushurl, or a url.*.insteadOf or pushInsteadOf rule) names "
      "another repository; make every push URL of the origin name the repository its checkout is registered for "
      "again, or publish from a checkout registered for the other one",
      wanted,
      fmt::format("git would push the origin of {} to {}, not to {}, the repository this publication is checked for",
                  git::path_text(repository), named, wanted));
}

std::vector<std::string_view> url_lines(const std::string& out) {
  std::vector<std::string_view> urls;
  for (std::string_view line : git::split_lines(out))
    if (!git::trim_view(line).empty()) urls.push_back(git::trim_view(line));
  return urls;
}

// The places of no hosted name (a mirror, a local copy) that git reaches the destination at
// from `dir`: each URL its origin writes naming the destination, as git's url.*.insteadOf rules
// take it. `written`: those URLs when already read.
Result<std::set<std::string, std::less<>>> where_destination_is_reached(const std::filesystem::path& dir,
                                                                        const std::string& wanted,
                                                                        std::optional<std::vector<std::string>> written) {
  std::set<std::string, std::less<>> reached;
  KORVEL_TRY_ASSIGN(git::GitOutput fetched, git::origin_fetch_urls(dir));
  if (fetched.code != 0) return reached;
  if (!written) {
    KORVEL_TRY_ASSIGN(git::GitOutput as_written, git::origin_url_values(dir));
    written.emplace();
    if (as_written.code == 0)
      for (std::string_view url : url_lines(as_written.out)) written->emplace_back(url);
  }
  const std::vector<std::string_view> rewritten = url_lines(fetched.out);
  if (written->size() != rewritten.size()) return reached;
  for (std::size_t i = 0; i < rewritten.size(); ++i)
    if (registry::parse_identity_key((*written)[i]).key == wanted && !registry::parse_identity_key(rewritten[i]).hosted())
      reached.emplace(rewritten[i]);
  return reached;
}

// A destination whose URLs here are all local is on this machine only when the origin it was
// registered from is local as well: a run clone's origin is the URL its checkout's rules rewrote.
Result<PushTarget> registered_where(const registry::IdentityKey& destination, PushTarget target) {
  if (!target.local || !registry::names_local_path(destination)) return target;
  KORVEL_TRY_ASSIGN(const registry::Registry reg, registry::load());
  if (auto it = reg.identities.find(destination.key); it != reg.identities.end() && !it->second.origin.empty())
    target.local = registry::url_is_local(it->second.origin);
  return target;
}

}  // namespace

Result<PushTarget> refuse_push_elsewhere(const std::filesystem::path& repository,
                                         const registry::IdentityKey& destination) {
  // Every URL git pushes to must name the repository the check judges, or be where git reaches
  // it. Without rewriting rules and push URLs they are the origin's URLs as written, read here
  // without git.
  const std::string& wanted = destination.key;
  PushTarget target;
  std::optional<std::vector<std::string>> written = native_refs::origin_urls_as_written(repository);
  if (written && native_refs::origin_pushes_where_it_fetches(repository)) {
    for (const std::string& url : *written) {
      if (const std::string named = registry::parse_identity_key(url).key; named != wanted)
        return pushes_elsewhere(repository, named, wanted);
      target.local = target.local && registry::url_is_local(url);
    }
    return registered_where(destination, target);
  }
  KORVEL_TRY_ASSIGN(git::GitOutput pushed, git::origin_push_urls(repository));
  if (pushed.code != 0) return target;  // no origin: there is nowhere to push to
  std::optional<std::set<std::string, std::less<>>> reached;
  for (std::string_view url : url_lines(pushed.out)) {
    target.local = target.local && registry::url_is_local(url);
    const registry::IdentityKey named = registry::parse_identity_key(url);
    if (named.key == wanted) continue;
    if (!named.hosted()) {
      // A run clone's origin is where its checkout reaches the destination, already rewritten.
      if (!reached) {
        KORVEL_TRY_ASSIGN(reached, where_destination_is_reached(repository, wanted, std::move(written)));
        KORVEL_TRY_ASSIGN(registry::Registry reg, registry::load());
        if (auto checkout = registry::checkout_path_of_identity(reg, wanted);
            checkout && !registry::same_path(*checkout, repository.string())) {
          KORVEL_TRY_ASSIGN(auto from_checkout, where_destination_is_reached(*checkout, wanted, std::nullopt));
          reached->merge(from_checkout);
        }
      }
      if (reached->count(url)) continue;
    }
    return pushes_elsewhere(repository, named.key, wanted);
  }
  if (target.local && registry::names_local_path(destination)) {
    // A rewriting rule may take a remote URL to a local path that stands for it (a mount, a
    // mirror): the destination is on this machine only when the URLs as written are local too.
    KORVEL_TRY_ASSIGN(git::GitOutput settings, git::origin_url_settings(repository));
    if (settings.code != 0 && settings.code != 1) target.local = false;
    for (std::string_view entry : git::split_all(settings.out, '\0'))
      if (const std::size_t nl = entry.find('\n'); nl != std::string_view::npos)
        target.local = target.local && registry::url_is_local(entry.substr(nl + 1));
  }
  return registered_where(destination, target);
}

Result<void> check_publication(const registry::HostOpener& host, std::string_view destination,
                               const PublicationInput& publication, const TermScope& scope,
                               const registry::DeclaredVisibility& declared) {
  const registry::IdentityKey key = registry::parse_identity_key(destination);
  KORVEL_TRY_ASSIGN(const PushTarget target, refuse_push_elsewhere(publication.repository, key));
  KORVEL_TRY_ASSIGN(bool is_public, registry::treated_as_public(host, key, declared, target.local));
  if (!is_public) return ok();
  const RecordedPublic recheck{&host, key.key};
  ScanResult scan = scan_against_origin(publication, scope, &recheck);
  write_diagnostics("publication", scan.verdict.kind, scan.stats);
  return refusal_with_evidence(scan.verdict, scan.findings);
}

}  // namespace korvel::boundary
