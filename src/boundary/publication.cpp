#include "boundary/publication.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>

#include "boundary/derive/derive.hpp"
#include "boundary/git_error.hpp"
#include "boundary/matcher/matcher.hpp"
#include "boundary/message.hpp"
#include "boundary/scope/scope.hpp"
#include "native_objects/handles.hpp"
#include "native_objects/repositories.hpp"
#include "registry/identity_key.hpp"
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
struct DiffFree {
  void operator()(git_diff* d) const noexcept { git_diff_free(d); }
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

// Splits at "\n", dropping one "\r" before it; no empty line after a final "\n".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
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

// The history the destination lacks, as commit entries and change records; or the failure.
std::optional<std::string> read_history(git_repository* repo, const PublicationInput& in,
                                        std::vector<CommitEntry>& commits, std::vector<ChangeRecord>& changes) {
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

  for (const CommitEntry& entry : commits) {
    git_commit* raw = nullptr;
    if ((rc = git_commit_lookup(&raw, repo, &entry.id)) != 0) return failure("a commit's tree cannot be read: ", rc);
    CommitPtr commit(raw);
    git_tree* raw_tree = nullptr;
    if ((rc = git_commit_tree(&raw_tree, commit.get())) != 0) return failure("a commit's tree cannot be read: ", rc);
    TreePtr tree(raw_tree);
    std::vector<TreePtr> parents;
    for (const native_objects::Oid& p : entry.parents) {
      git_oid pid = native_objects::to_git(p);
      git_commit* raw_parent = nullptr;
      if ((rc = git_commit_lookup(&raw_parent, repo, &pid)) != 0) return failure("a parent's tree cannot be read: ", rc);
      CommitPtr parent(raw_parent);
      git_tree* raw_ptree = nullptr;
      if ((rc = git_commit_tree(&raw_ptree, parent.get())) != 0) return failure("a parent's tree cannot be read: ", rc);
      parents.emplace_back(raw_ptree);
    }
    if (parents.empty()) parents.emplace_back(nullptr);  // a root commit is compared with the empty tree
    for (const TreePtr& parent : parents) {
      git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
      opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
      opts.ignore_submodules = GIT_SUBMODULE_IGNORE_NONE;
      git_diff* raw_diff = nullptr;
      if ((rc = git_diff_tree_to_tree(&raw_diff, repo, parent.get(), tree.get(), &opts)) != 0)
        return failure("a commit cannot be diffed: ", rc);
      std::unique_ptr<git_diff, DiffFree> diff(raw_diff);
      std::size_t n = git_diff_num_deltas(diff.get());
      for (std::size_t i = 0; i < n; ++i) {
        const git_diff_delta* delta = git_diff_get_delta(diff.get(), i);
        auto change = read_change(repo, *delta);
        if (auto* f = std::get_if<ReadFailure>(&change)) return std::move(f->text);
        changes.push_back(std::move(std::get<ChangeRecord>(change)));
      }
    }
  }
  return std::nullopt;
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

// The lines the base carries at a path, trailing carriage returns removed; empty when the entry
// is missing, no blob, or unreadable.
std::unordered_set<std::string> base_lines(git_repository* repo, git_tree* tree, const std::string& path) {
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
  const auto* blob = reinterpret_cast<const git_blob*>(blob_obj.get());
  std::string storage;
  LineIterator lines{content_text(blob_bytes(blob), storage).text};
  while (auto line = next_trimmed_line(lines)) out.insert(std::move(*line));
  return out;
}

// UTF-16 in one byte order, as UTF-8 into `out`; false when a unit is zero or a surrogate is unpaired.
bool from_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  if (bytes.size() % 2 != 0) return false;
  out.clear();
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char32_t {
    auto x = static_cast<unsigned char>(bytes[i]), y = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (char32_t{x} << 8 | y) : (char32_t{y} << 8 | x);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t c = unit(i);
    if (c == 0 || (c >= 0xDC00 && c <= 0xDFFF)) return false;
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    utf8::append(out, c);
  }
  return true;
}

// Whether the tree holds exactly this blob at the path.
bool has_blob(git_tree* tree, const std::string& path, const git_oid& id) {
  git_tree_entry* raw = nullptr;
  if (git_tree_entry_bypath(&raw, tree, path.c_str()) != 0) return false;
  std::unique_ptr<git_tree_entry, EntryFree> entry(raw);
  return git_oid_equal(git_tree_entry_id(entry.get()), &id) != 0;
}

}  // namespace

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

BlobRead read_blob_text(git_repository* repo, const git_oid& id) {
  if (git_oid_is_zero(&id)) return std::monostate{};
  git_blob* raw = nullptr;
  int rc = git_blob_lookup(&raw, repo, &id);
  if (rc == GIT_ENOTFOUND) return std::monostate{};
  if (rc != 0) return ReadFailure{failure("a blob cannot be read: ", rc)};
  return BlobPtr(raw);
}

ContentText content_text(std::string_view bytes, std::string& storage) {
  if (bytes.find('\0') == std::string_view::npos && utf8::valid(bytes)) return {bytes, true};
  if (bytes.size() >= 2) {
    auto a = static_cast<unsigned char>(bytes[0]), b = static_cast<unsigned char>(bytes[1]);
    if ((a == 0xFF && b == 0xFE) || (a == 0xFE && b == 0xFF))
      if (from_utf16(bytes.substr(2), a == 0xFE, storage)) return {storage, true};
  }
  storage = utf8::lossy(bytes);
  return {storage, false};
}

std::variant<ChangeRecord, ReadFailure> read_change(git_repository* repo, const git_diff_delta& delta) {
  switch (delta.status) {
    case GIT_DELTA_UNMODIFIED: case GIT_DELTA_ADDED: case GIT_DELTA_DELETED: case GIT_DELTA_MODIFIED:
    case GIT_DELTA_RENAMED: case GIT_DELTA_COPIED: case GIT_DELTA_IGNORED: case GIT_DELTA_UNTRACKED:
    case GIT_DELTA_TYPECHANGE: case GIT_DELTA_UNREADABLE: case GIT_DELTA_CONFLICTED: break;
    default: std::abort();  // libgit2 gave a status it does not define
  }
  ChangeRecord rec;
  if (delta.old_file.path) {
    rec.old_path = display_path(delta.old_file.path);
    rec.old_tree_path = delta.old_file.path;
  }
  if (delta.new_file.path) rec.new_path = display_path(delta.new_file.path);
  rec.path_is_new =
      delta.status == GIT_DELTA_ADDED || delta.status == GIT_DELTA_RENAMED || delta.status == GIT_DELTA_COPIED;
  rec.path_is_deleted = delta.status == GIT_DELTA_DELETED;

  // A side's content as text; `legible` false when it is not text this scan can read.
  struct Side {
    BlobPtr blob;
    std::string storage;
    ContentText text;
  };
  auto side = [&](const git_oid& id, Side& into) -> std::optional<ReadFailure> {
    BlobRead read = read_blob_text(repo, id);
    if (auto* f = std::get_if<ReadFailure>(&read)) return std::move(*f);
    if (auto* b = std::get_if<BlobPtr>(&read)) {
      into.blob = std::move(*b);
      into.text = content_text(blob_bytes(into.blob.get()), into.storage);
    }
    return std::nullopt;
  };
  switch (delta.status) {
    case GIT_DELTA_ADDED: {
      Side added;
      if (auto f = side(delta.new_file.id, added)) return std::move(*f);
      if (added.blob) {
        rec.added.assign(added.text.text);
        rec.new_unchecked = !added.text.legible;
      }
      break;
    }
    case GIT_DELTA_DELETED: {
      Side removed;
      if (auto f = side(delta.old_file.id, removed)) return std::move(*f);
      if (removed.blob) {
        rec.removed.assign(removed.text.text);
        if (!removed.text.legible) rec.old_unchecked = delta.old_file.id;
      }
      break;
    }
    case GIT_DELTA_MODIFIED:
    case GIT_DELTA_TYPECHANGE: {
      Side old_side, new_side;
      if (auto f = side(delta.old_file.id, old_side)) return std::move(*f);
      if (auto f = side(delta.new_file.id, new_side)) return std::move(*f);
      if (!old_side.blob || !new_side.blob) break;
      rec.new_unchecked = !new_side.text.legible;
      if (!old_side.text.legible) rec.old_unchecked = delta.old_file.id;
      // The patch is made of the texts as searched, forced to text: a control byte must not turn
      // the changed lines into a binary patch that nothing reads.
      git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
      opts.context_lines = 0;
      opts.interhunk_lines = 0;
      opts.flags = GIT_DIFF_FORCE_TEXT;
      git_patch* raw = nullptr;
      int rc = git_patch_from_buffers(&raw, old_side.text.text.data(), old_side.text.text.size(), delta.old_file.path,
                                      new_side.text.text.data(), new_side.text.text.size(), delta.new_file.path, &opts);
      if (rc != 0) return ReadFailure{failure("a file cannot be diffed: ", rc)};
      std::unique_ptr<git_patch, PatchFree> patch(raw);
      std::size_t hunks = git_patch_num_hunks(patch.get());
      for (std::size_t h = 0; h < hunks; ++h) {
        int lines = git_patch_num_lines_in_hunk(patch.get(), h);
        if (lines < 0) return ReadFailure{failure("a file cannot be diffed: ", lines)};
        for (int l = 0; l < lines; ++l) {
          const git_diff_line* line = nullptr;
          if ((rc = git_patch_get_line_in_hunk(&line, patch.get(), h, static_cast<std::size_t>(l))) != 0)
            return ReadFailure{failure("a file cannot be diffed: ", rc)};
          std::string* into = line->origin == GIT_DIFF_LINE_ADDITION   ? &rec.added
                              : line->origin == GIT_DIFF_LINE_DELETION ? &rec.removed
                                                                       : nullptr;
          if (!into) continue;
          *into += without_trailing(utf8::lossy(std::string_view(line->content, line->content_len)), "\r\n");
          *into += '\n';
        }
      }
      break;
    }
    default: break;
  }
  return rec;
}

ScanResult scan_publication(const PublicationInput& in, const TermScope& scope) {
  Clock::time_point start = Clock::now();
  ScanResult out;
  BoundaryStats& stats = out.stats;
  Derivation derived = derive::derive_terms(scope);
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

  Clock::time_point diff_start = Clock::now();
  native_objects::ensure_libgit2();
  std::vector<CommitEntry> commits;
  std::vector<ChangeRecord> changes;
  RepoPtr repo;
  std::optional<std::string> read_failure;
  {
    git_repository* raw = nullptr;
    int rc = git_repository_open(&raw, in.repository.c_str());
    if (rc != 0) read_failure = failure("the repository cannot be opened: ", rc);
    else repo.reset(raw);
  }
  if (!read_failure) read_failure = read_history(repo.get(), in, commits, changes);
  stats.diff = since(diff_start);
  if (read_failure) {
    out.findings.push_back(UnavailableEntry{Unavailability::History, std::move(*read_failure), std::nullopt});
    out.verdict = BoundaryVerdict::unavailable(Unavailability::History);
    stats.total = since(start);
    return out;
  }

  stats.commits = commits.size();
  std::set<std::string> paths;
  for (const ChangeRecord& c : changes) {
    if (c.new_path) paths.insert(*c.new_path);
    else if (c.old_path) paths.insert(*c.old_path);
    stats.bytes += c.added.size() + c.removed.size();
  }
  stats.paths = paths.size();

  Clock::time_point build_start = Clock::now();
  auto built = TermMatcher::build(terms);
  stats.matcher_build = since(build_start);
  if (auto* u = std::get_if<UnavailableEntry>(&built)) {
    out.findings.push_back(*u);
    out.verdict = BoundaryVerdict::unavailable(Unavailability::Matcher);
    stats.total = since(start);
    return out;
  }
  const TermMatcher& matcher = std::get<TermMatcher>(built);

  Clock::time_point match_start = Clock::now();
  auto report = [&](const std::vector<std::uint64_t>& found, Surface surface, const std::string& at) {
    for (std::uint64_t index : found) out.findings.push_back(scope::term_finding(terms, surface, at, index));
  };
  TreePtr base = base_tree(repo.get(), in.base);

  for (std::size_t n = 0; n < commits.size(); ++n) {
    std::set<std::uint64_t> found;
    for (const std::string& reading : commits[n].messages)
      for (std::uint64_t index : matcher.search(reading)) found.insert(index);
    report({found.begin(), found.end()}, Surface::CommitMessage, "commit " + std::to_string(n + 1));
  }
  if (in.branch) report(matcher.search(*in.branch), Surface::Branch, "branch");
  if (in.title) report(matcher.search(*in.title), Surface::Title, "title");
  if (in.body) report(matcher.search(*in.body), Surface::Body, "body");

  for (const ChangeRecord& c : changes) {
    std::string new_at = c.new_path.value_or("");
    std::string old_at = c.old_path.value_or("");
    if (c.path_is_new && c.new_path) report(matcher.search(*c.new_path), Surface::Path, *c.new_path);
    if (c.path_is_deleted && c.old_path) {
      auto found = matcher.search(*c.old_path);
      if (!found.empty() && !(base && c.old_tree_path && has_entry(base.get(), *c.old_tree_path)))
        report(found, Surface::Removal, *c.old_path);
    }
    if (!c.added.empty() && !matcher.search(c.added).empty())
      for (std::string_view line : split_lines(c.added)) report(matcher.search(line), Surface::Content, new_at);
    if (!c.removed.empty() && !matcher.search(c.removed).empty()) {
      std::optional<std::unordered_set<std::string>> carried;
      for (std::string_view line : split_lines(c.removed)) {
        auto found = matcher.search(line);
        if (found.empty()) continue;
        if (base && c.old_tree_path) {
          if (!carried) carried = base_lines(repo.get(), base.get(), *c.old_tree_path);
          if (carried->count(std::string(line))) continue;
        }
        report(found, Surface::Removal, old_at);
      }
    }
  }
  // Content that is not text leaves its terms unknown: named privately, and undecided unless a
  // term was found anyway. Nothing can be hidden from a matcher without terms.
  std::set<std::string> unchecked;
  if (!matcher.empty())
    for (const ChangeRecord& c : changes) {
      bool old_side = c.old_unchecked && !(base && c.old_tree_path && has_blob(base.get(), *c.old_tree_path, *c.old_unchecked));
      if (!c.new_unchecked && !old_side) continue;
      const std::string path = (c.new_unchecked ? c.new_path : c.old_path).value_or("");
      if (unchecked.insert(path).second)
        out.findings.push_back(UnavailableEntry{
            Unavailability::History,
            "the content of " + path + " is neither UTF-8 text without a zero byte nor UTF-16 text with a byte "
            "order mark, so whether it carries a term cannot be checked",
            std::nullopt});
    }
  for (const BoundaryFinding& f : out.findings)
    if (const auto* t = std::get_if<TermFinding>(&f)) {
      out.verdict = BoundaryVerdict::refuse(t->surface);
      break;
    }
  if (out.verdict.kind == VerdictKind::Pass && !unchecked.empty())
    out.verdict = BoundaryVerdict::unavailable(Unavailability::History);
  stats.matching = since(match_start);
  stats.total = since(start);
  return out;
}

Result<void> check_publication(const registry::HostOpener& host, std::string_view destination,
                               const PublicationInput& publication, const TermScope& scope,
                               const registry::DeclaredVisibility& declared) {
  std::string key = registry::parse_identity_key(destination).key;
  KORVEL_TRY_ASSIGN(bool is_public, registry::treated_as_public(host, key, declared));
  if (!is_public) return ok();
  ScanResult scan = scan_publication(publication, scope);
  write_diagnostics("publication", scan.verdict.kind, scan.stats);
  return refusal_with_evidence(scan.verdict, scan.findings);
}

}  // namespace korvel::boundary
