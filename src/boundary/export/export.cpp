#include "boundary/export/export.hpp"

#include <chrono>
#include <ctime>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "boundary/boundary_check.hpp"
#include "boundary/derive/derive.hpp"
#include "boundary/git_error.hpp"
#include "boundary/matcher/matcher.hpp"
#include "boundary/publication.hpp"
#include "boundary/scope/scope.hpp"
#include "git/new_branch_name.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "native_objects/handles.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "registry/visibility.hpp"
#include "utf8/utf8.hpp"

namespace korvel::export_ {
namespace {

namespace fs = std::filesystem;
using namespace boundary;
using native_objects::CommitPtr;
using native_objects::ObjectPtr;
using native_objects::RefPtr;
using native_objects::RepoPtr;
using native_objects::TreePtr;
using Clock = std::chrono::steady_clock;

template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, native_objects::Freer<T, Free>>;
using DiffPtr = Owned<git_diff, git_diff_free>;
using WalkPtr = Owned<git_revwalk, git_revwalk_free>;
using EntryPtr = Owned<git_tree_entry, git_tree_entry_free>;
using BuilderPtr = Owned<git_treebuilder, git_treebuilder_free>;
using SignaturePtr = Owned<git_signature, git_signature_free>;

// One fixed address that reaches nobody.
constexpr const char* kAuthorName = "Example Export";
constexpr const char* kAuthorAddress = "example-export@invalid";

Error refuse_with_error_detail(std::string_view reason, const Error& e) { return refuse_with_evidence(reason, e.fmt()); }

std::optional<git_oid> peel_commit(git_repository* repo, const std::string& spec, int& rc) {
  git_object* raw = nullptr;
  if ((rc = git_revparse_single(&raw, repo, spec.c_str())) != 0) return std::nullopt;
  ObjectPtr obj(raw);
  git_object* peeled = nullptr;
  if ((rc = git_object_peel(&peeled, obj.get(), GIT_OBJECT_COMMIT)) != 0) return std::nullopt;
  ObjectPtr c(peeled);
  return *git_object_id(c.get());
}

Result<TreePtr> commit_tree(git_repository* repo, const git_oid& id, std::string_view reason) {
  git_commit* raw = nullptr;
  int rc = git_commit_lookup(&raw, repo, &id);
  if (rc != 0) return refuse_with_git_error(reason, rc);
  CommitPtr c(raw);
  git_tree* tree = nullptr;
  if ((rc = git_commit_tree(&tree, c.get())) != 0) return refuse_with_git_error(reason, rc);
  return TreePtr(tree);
}

struct Node {
  struct File {
    std::string name;
    git_oid id;
    git_filemode_t mode;
  };
  std::vector<File> files;
  std::map<std::string, Node> dirs;
};

Result<git_oid> write_tree(git_repository* repo, const Node& node) {
  const char* reason = "the exported tree cannot be built";
  git_treebuilder* raw = nullptr;
  int rc = git_treebuilder_new(&raw, repo, nullptr);
  if (rc != 0) return refuse_with_git_error(reason, rc);
  BuilderPtr builder(raw);
  for (const auto& f : node.files)
    if ((rc = git_treebuilder_insert(nullptr, builder.get(), f.name.c_str(), &f.id, f.mode)) != 0)
      return refuse_with_git_error(reason, rc);
  for (const auto& [name, child] : node.dirs) {
    KORVEL_TRY_ASSIGN(git_oid id, write_tree(repo, child));
    if ((rc = git_treebuilder_insert(nullptr, builder.get(), name.c_str(), &id, GIT_FILEMODE_TREE)) != 0)
      return refuse_with_git_error(reason, rc);
  }
  git_oid out;
  if ((rc = git_treebuilder_write(&out, builder.get())) != 0) return refuse_with_git_error(reason, rc);
  return out;
}

Result<git_oid> build_exported_tree(git_repository* repo, const std::vector<ExportFile>& files) {
  Node root;
  for (const auto& f : files) {
    git_oid id;
    int rc = git_blob_create_from_buffer(&id, repo, f.content.data(), f.content.size());
    if (rc != 0) return refuse_with_git_error("a file cannot be written", rc);
    Node* at = &root;
    std::size_t start = 0, slash;
    while ((slash = f.path.find('/', start)) != std::string::npos) {
      at = &at->dirs[f.path.substr(start, slash - start)];
      start = slash + 1;
    }
    at->files.push_back({f.path.substr(start), id, f.executable ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB});
  }
  return write_tree(repo, root);
}

Result<git_oid> graft_at_target(git_repository* repo, const git_tree* level, const std::vector<std::string>& parts,
                                std::size_t at, const git_oid& place) {
  const char* reason = "the destination's tree cannot be built";
  if (at == parts.size()) return place;
  git_treebuilder* raw = nullptr;
  int rc = git_treebuilder_new(&raw, repo, level);
  if (rc != 0) return refuse_with_git_error(reason, rc);
  BuilderPtr builder(raw);
  git_oid insert = place;
  if (parts.size() - at > 1) {
    TreePtr next;
    if (level) {
      const git_tree_entry* e = git_tree_entry_byname(level, parts[at].c_str());
      git_tree* sub = nullptr;
      if (e && git_tree_entry_type(e) == GIT_OBJECT_TREE && git_tree_lookup(&sub, repo, git_tree_entry_id(e)) == 0)
        next.reset(sub);
    }
    KORVEL_TRY_ASSIGN(insert, graft_at_target(repo, next.get(), parts, at + 1, place));
  }
  if ((rc = git_treebuilder_insert(nullptr, builder.get(), parts[at].c_str(), &insert, GIT_FILEMODE_TREE)) != 0)
    return refuse_with_git_error(reason, rc);
  git_oid out;
  if ((rc = git_treebuilder_write(&out, builder.get())) != 0) return refuse_with_git_error(reason, rc);
  return out;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0, slash;
  while ((slash = path.find('/', start)) != std::string::npos) {
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  out.push_back(path.substr(start));
  return out;
}

}  // namespace

Error refuse_with_evidence(std::string_view reason, std::string detail) {
  auto path = write_evidence({UnavailableEntry{Unavailability::History, std::move(detail), std::nullopt}});
  std::string text = fmt::format("the export is refused: {}. Nothing was written to the public repository", reason);
  if (path) text += fmt::format("; the detail is recorded privately at {}, on this host only", path->string());
  return Error::InvalidInput(std::move(text));
}

Error refuse_with_git_error(std::string_view reason, int code) { return refuse_with_evidence(reason, git_error_text(code)); }

bool is_relative_normalized(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == ".." || part == ".git") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Why no checkout can hold a directory of that name, or nothing when one can: each component is
// one file name (at most 255 bytes, no control character), the whole fits in a path, and it is text.
static std::optional<std::string> unholdable(std::string_view path) {
  constexpr std::size_t kNameMax = 255, kPathMax = 4095;
  if (!utf8::valid(path)) return "its target directory is not valid UTF-8";
  if (path.size() > kPathMax) return fmt::format("its target directory is longer than {} bytes", kPathMax);
  for (std::size_t i = 0; i < path.size();) {
    char32_t c = utf8::next(path, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return "its target directory holds a control character";
  }
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    if (end - start > kNameMax)
      return fmt::format("its target directory has a component longer than {} bytes", kNameMax);
    start = end + 1;
  }
  return std::nullopt;
}

bool is_outside_directory(std::string_view directory, std::string_view path) {
  std::string text = utf8::lossy(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::string prefix = std::string(directory) + "/";
  return text.rfind(prefix, 0) != 0;
}

Result<void> collect_files(git_repository* repo, const git_tree* tree, const std::string& prefix,
                           std::vector<ExportFile>& files) {
  std::size_t n = git_tree_entrycount(tree);
  for (std::size_t i = 0; i < n; ++i) {
    const git_tree_entry* e = git_tree_entry_byindex(tree, i);
    std::string name = git_tree_entry_name(e);
    if (!utf8::valid(name)) return refuse_with_evidence("a path in it is not UTF-8");
    std::string path = prefix.empty() ? name : prefix + "/" + name;
    git_filemode_t mode = git_tree_entry_filemode(e);
    if (mode == GIT_FILEMODE_TREE) {
      git_object* raw = nullptr;
      int rc = git_tree_entry_to_object(&raw, repo, e);
      if (rc != 0) return refuse_with_git_error("a directory in it cannot be read", rc);
      ObjectPtr obj(raw);
      git_object* peeled = nullptr;
      if ((rc = git_object_peel(&peeled, obj.get(), GIT_OBJECT_TREE)) != 0)
        return refuse_with_git_error("a directory in it cannot be read", rc);
      ObjectPtr sub(peeled);
      KORVEL_TRY(collect_files(repo, reinterpret_cast<const git_tree*>(sub.get()), path, files));
    } else if (mode == GIT_FILEMODE_BLOB || mode == GIT_FILEMODE_BLOB_EXECUTABLE) {
      git_object* raw = nullptr;
      int rc = git_tree_entry_to_object(&raw, repo, e);
      if (rc != 0) return refuse_with_git_error("a file in it cannot be read", rc);
      ObjectPtr obj(raw);
      git_object* peeled = nullptr;
      if ((rc = git_object_peel(&peeled, obj.get(), GIT_OBJECT_BLOB)) != 0)
        return refuse_with_git_error("a file in it cannot be read", rc);
      ObjectPtr blob(peeled);
      const auto* b = reinterpret_cast<const git_blob*>(blob.get());
      std::string content(static_cast<const char*>(git_blob_rawcontent(b)), static_cast<std::size_t>(git_blob_rawsize(b)));
      if (content.find('\0') != std::string::npos || !utf8::valid(content))
        return refuse_with_evidence("it carries a binary file, whose terms cannot be checked", "a binary file");
      files.push_back({path, std::move(content), mode == GIT_FILEMODE_BLOB_EXECUTABLE});
    } else if (mode == GIT_FILEMODE_LINK) {
      return refuse_with_evidence("it carries a symbolic link", "a symbolic link");
    } else if (mode == GIT_FILEMODE_COMMIT) {
      return refuse_with_evidence("it carries a submodule", "a submodule");
    } else {
      return refuse_with_evidence("it carries an entry of an unknown kind");
    }
  }
  return ok();
}

Result<ExportSource> read_source(const fs::path& checkout, const ExportArgs& args) {
  native_objects::ensure_libgit2();
  git_repository* raw_repo = nullptr;
  int rc = git_repository_open(&raw_repo, checkout.c_str());
  if (rc != 0) return refuse_with_git_error("its source repository cannot be opened", rc);
  RepoPtr repo(raw_repo);
  std::optional<git_oid> tip = peel_commit(repo.get(), "refs/heads/" + args.branch, rc);
  if (!tip) return refuse_with_git_error("its source branch does not resolve", rc);
  auto base_name = git::default_branch_of_origin(checkout);
  if (!base_name) return refuse_with_error_detail("its source's base cannot be named", base_name.error());
  std::optional<git_oid> base = peel_commit(repo.get(), "refs/remotes/origin/" + *base_name, rc);
  if (!base) base = peel_commit(repo.get(), "refs/heads/" + *base_name, rc);
  if (!base) return refuse_with_evidence("its source's base does not resolve", *base_name);
  git_oid merge_base;
  if ((rc = git_merge_base(&merge_base, repo.get(), &*tip, &*base)) != 0)
    return refuse_with_git_error("its source branch shares no history with its base", rc);
  {
    git_commit* c = nullptr;
    if ((rc = git_commit_lookup(&c, repo.get(), &merge_base)) != 0)
      return refuse_with_git_error("its source branch shares no history with its base", rc);
    git_commit_free(c);
  }
  KORVEL_TRY_ASSIGN(TreePtr base_tree, commit_tree(repo.get(), merge_base, "its base cannot be read"));
  KORVEL_TRY_ASSIGN(TreePtr tip_tree, commit_tree(repo.get(), *tip, "its branch cannot be read"));
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  opts.flags = GIT_DIFF_INCLUDE_TYPECHANGE;
  opts.ignore_submodules = GIT_SUBMODULE_IGNORE_NONE;
  git_diff* raw_diff = nullptr;
  if ((rc = git_diff_tree_to_tree(&raw_diff, repo.get(), base_tree.get(), tip_tree.get(), &opts)) != 0)
    return refuse_with_git_error("its branch cannot be compared with its base", rc);
  DiffPtr diff(raw_diff);
  for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
    for (const char* p : {d->old_file.path, d->new_file.path})
      if (p && is_outside_directory(args.directory, p))
        return refuse_with_evidence("its branch changes a path outside the export directory",
                                    "a change outside the directory");
  }
  ExportSource source;
  {
    git_revwalk* raw_walk = nullptr;
    const char* reason = "its branch's history cannot be read";
    if ((rc = git_revwalk_new(&raw_walk, repo.get())) != 0) return refuse_with_git_error(reason, rc);
    WalkPtr walk(raw_walk);
    if ((rc = git_revwalk_push(walk.get(), &*tip)) != 0 || (rc = git_revwalk_hide(walk.get(), &merge_base)) != 0)
      return refuse_with_git_error(reason, rc);
    git_oid id;
    while ((rc = git_revwalk_next(&id, walk.get())) == 0) {
      git_commit* c = nullptr;
      if ((rc = git_commit_lookup(&c, repo.get(), &id)) != 0) return refuse_with_git_error(reason, rc);
      CommitPtr commit(c);
      const char* m = git_commit_message(commit.get());
      source.commit_messages.push_back(utf8::lossy(m ? m : ""));
    }
    if (rc != GIT_ITEROVER) return refuse_with_git_error(reason, rc);
  }
  KORVEL_TRY_ASSIGN(TreePtr tree, commit_tree(repo.get(), *tip, "its branch cannot be read"));
  git_tree_entry* raw_entry = nullptr;
  if (git_tree_entry_bypath(&raw_entry, tree.get(), args.directory.c_str()) != 0)
    return refuse_with_evidence("its source directory is not on the branch");
  EntryPtr entry(raw_entry);
  if (git_tree_entry_type(entry.get()) != GIT_OBJECT_TREE)
    return refuse_with_evidence("its source directory is not a directory");
  git_object* raw_dir = nullptr;
  if ((rc = git_tree_entry_to_object(&raw_dir, repo.get(), entry.get())) != 0)
    return refuse_with_git_error("its source directory cannot be read", rc);
  ObjectPtr dir(raw_dir);
  KORVEL_TRY(collect_files(repo.get(), reinterpret_cast<const git_tree*>(dir.get()), "", source.files));
  if (source.files.empty()) return refuse_with_evidence("its source directory holds no file");
  return source;
}

BoundaryVerdict check_terms(const ExportArgs& args, const ExportSource& source, const RecordedPublic& recheck,
                            Findings& findings, BoundaryStats& stats) {
  Clock::time_point start = Clock::now();
  Derivation d = derive::derive_terms(args.scope, &recheck);
  stats.derivation = since(start);
  if (auto* f = std::get_if<DerivationFailure>(&d)) {
    findings.push_back(as_entry(*f));
    return BoundaryVerdict::unavailable(f->reason);
  }
  const DerivedTerms& terms = std::get<DerivedTerms>(d);
  stats.terms = terms.terms.size();
  stats.identities = terms.identity_count;
  Clock::time_point build = Clock::now();
  auto built = TermMatcher::build(terms);
  stats.matcher_build = since(build);
  if (auto* u = std::get_if<UnavailableEntry>(&built)) {
    findings.push_back(*u);
    return BoundaryVerdict::unavailable(Unavailability::Matcher);
  }
  const TermMatcher& m = std::get<TermMatcher>(built);
  Clock::time_point match = Clock::now();
  std::optional<Surface> first;
  auto search = [&](Surface surface, const std::string& at, std::string_view text) {
    for (std::uint64_t i : m.search(text)) {
      findings.push_back(scope::term_finding(terms, surface, at, i));
      if (!first) first = surface;
    }
  };
  search(Surface::Branch, "branch-name", args.branch_name);
  search(Surface::Path, "target-directory", args.target_directory);
  search(Surface::Path, "directory", args.directory);
  search(Surface::Metadata, "source-branch", args.branch);
#pragma GCC diagnostic push  // g++ 12 takes the inlined append to a short string for an overflow
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
  search(Surface::CommitMessage, "export commit", std::string(kExportMessage) + "\n");
#pragma GCC diagnostic pop
  for (std::size_t n = 0; n < source.commit_messages.size(); ++n)
    search(Surface::CommitMessage, "source commit " + std::to_string(n + 1), source.commit_messages[n]);
  for (const ExportFile& f : source.files) {
    search(Surface::Path, f.path, f.path);
    std::string target = args.target_directory + "/" + f.path;
    search(Surface::Path, target, target);
    search(Surface::Content, f.path, f.content);
  }
  stats.matching = since(match);
  return first ? BoundaryVerdict::refuse(*first) : BoundaryVerdict::pass();
}

Result<std::string> write_destination(const fs::path& checkout, const std::string& target_directory,
                                      const std::string& branch_name, const std::vector<ExportFile>& files) {
  if (git::has_origin(checkout))
    if (auto fetched = git::fetch_origin_locked(checkout); !fetched)
      return refuse_with_error_detail("its destination's base could not be fetched", fetched.error());
  native_objects::ensure_libgit2();
  git_repository* raw_repo = nullptr;
  int rc = git_repository_open(&raw_repo, checkout.c_str());
  if (rc != 0) return refuse_with_git_error("its destination repository cannot be opened", rc);
  RepoPtr repo(raw_repo);
  const std::string ref = "refs/heads/" + branch_name;
  {
    git_reference* found = nullptr;
    if (git_reference_lookup(&found, repo.get(), ref.c_str()) == 0) {
      git_reference_free(found);
      return refuse_with_evidence("its branch name is already a branch of the destination");
    }
  }
  auto base_name = git::default_branch_of_origin(checkout);
  if (!base_name) return refuse_with_error_detail("its destination's base cannot be named", base_name.error());
  std::optional<git_oid> base = peel_commit(repo.get(), "refs/remotes/origin/" + *base_name, rc);
  if (!base) return refuse_with_git_error("its destination's public base does not resolve", rc);
  git_commit* raw_base = nullptr;
  if ((rc = git_commit_lookup(&raw_base, repo.get(), &*base)) != 0)
    return refuse_with_git_error("its destination's base cannot be read", rc);
  CommitPtr base_commit(raw_base);
  git_tree* raw_tree = nullptr;
  if ((rc = git_commit_tree(&raw_tree, base_commit.get())) != 0)
    return refuse_with_git_error("its destination's base cannot be read", rc);
  TreePtr base_tree(raw_tree);
  KORVEL_TRY_ASSIGN(git_oid exported, build_exported_tree(repo.get(), files));
  KORVEL_TRY_ASSIGN(git_oid root, graft_at_target(repo.get(), base_tree.get(), components(target_directory), 0, exported));
  if (git_oid_equal(&root, git_tree_id(base_tree.get())))
    return refuse_with_evidence("it would change nothing in its destination");
  git_tree* raw_root = nullptr;
  if ((rc = git_tree_lookup(&raw_root, repo.get(), &root)) != 0)
    return refuse_with_git_error("the exported tree cannot be read", rc);
  TreePtr root_tree(raw_root);
  git_signature* raw_sig = nullptr;
  if ((rc = git_signature_now(&raw_sig, kAuthorName, kAuthorAddress)) != 0)
    return refuse_with_git_error("the export's author cannot be written", rc);
  SignaturePtr sig(raw_sig);
  git_oid id;
  const git_commit* parents[] = {base_commit.get()};
  std::string message = std::string(kExportMessage) + "\n";
  if ((rc = git_commit_create(&id, repo.get(), nullptr, sig.get(), sig.get(), nullptr, message.c_str(),
                              root_tree.get(), 1, parents)) != 0)
    return refuse_with_git_error("the export's commit cannot be written", rc);
  git_reference* created = nullptr;
  if ((rc = git_reference_create(&created, repo.get(), ref.c_str(), &id, 0, kExportMessage)) != 0)
    return refuse_with_git_error("its branch cannot be cut", rc);
  git_reference_free(created);
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return std::string(hex);
}

Result<ExportOutcome> export_directory(const ExportArgs& args, const registry::HostOpener& host) {
  if (!is_relative_normalized(args.directory))
    return refuse_with_evidence("its source directory is not a relative, normalized path", "--directory");
  if (!is_relative_normalized(args.target_directory))
    return refuse_with_evidence("its target directory is not a relative, normalized path", "--target-directory");
  if (auto why = unholdable(args.target_directory)) return refuse_with_evidence(*why, "--target-directory");
  if (!git::checked_new_branch_name(args.branch_name).ok)
    return refuse_with_evidence("its branch name is not a valid branch name", "--branch-name");
  auto reg = registry::load();
  if (!reg) return refuse_with_error_detail("the registry could not be read", reg.error());
  auto from = registry::resolve_repository(*reg, args.from);
  if (!from) return refuse_with_error_detail("its source is not a registered repository", from.error());
  auto to = registry::resolve_repository(*reg, args.to);
  if (!to) return refuse_with_error_detail("its destination is not a registered repository", to.error());
  if (from->identity == to->identity) return refuse_with_evidence("its source and destination are one repository");
  auto visibility = registry::repository_visibility(host, registry::identity_key_of(*to),
                                                    boundary::rules_declared_visibility());
  if (!visibility) return refuse_with_error_detail("its destination's visibility could not be read", visibility.error());
  if (visibility->visibility != registry::Visibility::Public)
    return refuse_with_evidence("its destination is not verified public");
  // The branch is cut for git to push: it must push where the destination judged public is.
  KORVEL_TRY(refuse_push_elsewhere(to->checkout, registry::identity_key_of(*to)));

  Clock::time_point start = Clock::now();
  KORVEL_TRY_ASSIGN(ExportSource source, read_source(from->checkout, args));
  BoundaryStats stats;
  stats.commits = source.commit_messages.size();
  stats.paths = source.files.size();
  for (const auto& f : source.files) stats.bytes += f.content.size();
  stats.diff = since(start);
  Findings findings;
  const RecordedPublic recheck{&host, to->identity};
  BoundaryVerdict verdict = check_terms(args, source, recheck, findings, stats);
  stats.total = since(start);
  write_diagnostics("export", verdict.kind, stats);
  KORVEL_TRY(refusal_with_evidence(verdict, findings));
  KORVEL_TRY_ASSIGN(std::string head, write_destination(to->checkout, args.target_directory, args.branch_name, source.files));
  return ExportOutcome{args.branch_name, head};
}

}  // namespace korvel::export_
