#include "boundary/derive/derive.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "boundary/derive/generic_words.hpp"
#include "boundary/derive/manifests.hpp"
#include "boundary/derive/terms_file.hpp"
#include "boundary/git_error.hpp"
#include "boundary/normal_form.hpp"
#include "git/remote.hpp"
#include "native_objects/handles.hpp"
#include "policy/rules.hpp"
#include "registry/identity_key.hpp"
#include "registry/public_destination.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "text/text.hpp"

namespace korvel::boundary::derive {
namespace {

using native_objects::ObjectPtr;
using native_objects::RefPtr;
using native_objects::RepoPtr;

struct TermRecord {
  std::string text;
  std::optional<std::string> matched;
  bool case_sensitive = false;
  MatchMode mode = MatchMode::Substring;
  bool exceptable = true;
};

struct PublicSets {
  std::set<std::string> names, owners;
};

DerivationFailure declarations(const std::string& key, std::string detail) {
  return {Unavailability::Declarations, std::move(detail), key};
}

bool blank(std::string_view s) { return text::trim_white_space(s).empty(); }

using Terms = std::variant<std::vector<DerivedTerm>, DerivationFailure>;

// What one committed tree declares: its manifests' names and its private-terms.toml.
std::optional<DerivationFailure> tree_declarations(const std::string& key, git_repository* repo, const git_tree* tree,
                                                   NameSet& manifest, TermsFile& declared) {
  if (auto failure = manifest_names(repo, tree, manifest)) return declarations(key, *failure);
  FileRead file = read_committed_file(repo, tree, "private-terms.toml");
  if (auto* f = std::get_if<Failure>(&file)) return declarations(key, f->message);
  if (auto* text = std::get_if<std::string>(&file)) {
    auto parsed = parse_terms_file(*text);
    if (auto* m = std::get_if<std::string>(&parsed)) return declarations(key, *m);
    declared = std::move(std::get<TermsFile>(parsed));
  }
  return std::nullopt;
}

Terms declared_terms(const std::string& key, const std::optional<std::string>& owner, const std::string& name,
                     const NameSet& manifest, const TermsFile& declared, const PublicSets& pub);

// What origin's HEAD named when this process asked, by checkout and origin address: a check
// that derives the terms twice (a change request's fields, then its commits) asks once.
struct AskedOrigins {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, git::OriginHeadNow> answers;
};
AskedOrigins& asked_origins() {
  static AskedOrigins asked;
  return asked;
}

// The address the checkout's remote "origin" is configured with; none when it has no such
// remote (a repository with no origin is its own: what it holds is all there is to read).
std::variant<std::optional<std::string>, std::string> origin_address(git_repository* repo) {
  git_remote* remote = nullptr;
  int rc = git_remote_lookup(&remote, repo, "origin");
  if (rc == GIT_ENOTFOUND) return std::optional<std::string>();
  if (rc != 0) return "its origin remote cannot be read: " + git_error_text(rc);
  std::unique_ptr<git_remote, decltype(&git_remote_free)> held(remote, &git_remote_free);
  const char* url = git_remote_url(remote);
  return std::optional<std::string>(url ? url : "");
}

DerivationFailure gone_checkouts(const std::string& key, const std::vector<std::string>& gone) {
  DerivationFailure f = declarations(key, "every registered checkout is gone: " + text::join(gone, ", "));
  f.hint = fmt::format(
      "The registered checkout {} of a private repository is gone: clone the repository there again, or register "
      "another checkout of it (`korvel register PATH`)",
      text::join(gone, ", "));
  return f;
}

// One identity's terms: what every registered checkout of it declares at HEAD, and what the
// default branch declares as its origin holds it now (asked before the check, fetched when a
// checkout lacks it), or why they could not be read. A checkout left on an older or unborn
// branch, or one that has not fetched what was declared since, takes back nothing.
Terms identity_terms(const registry::Registry& reg, const registry::IdentityKey& ik, const PublicSets& pub) {
  const std::string& key = ik.key;
  std::vector<std::string> paths;
  for (const auto& [alias, c] : reg.checkouts)
    if (c.identity == key) paths.push_back(c.path);
  if (paths.empty()) {
    DerivationFailure f = declarations(key, "no registered checkout to read its committed declarations from");
    f.hint = "A registered private repository has no checkout to read its declarations from (the evidence names it): "
             "`korvel register PATH --origin URL` registers one";
    return f;
  }
  std::optional<std::string> owner;
  std::string name;
  if (ik.hosted()) {
    owner = ik.owner;
    name = ik.name;
  } else {
    name = std::filesystem::path(key).filename().string();
  }

  native_objects::ensure_libgit2();
  // The trees to read, each once, with the repository it is read from.
  std::vector<std::pair<std::shared_ptr<git_repository>, ObjectPtr>> trees;
  std::set<std::string> tree_ids;
  auto keep_tree = [&](const std::shared_ptr<git_repository>& repo, git_object* tree) {
    ObjectPtr held(tree);
    char hex[65] = {};  // room for a SHA-256 id
    git_oid_tostr(hex, sizeof hex, git_object_id(tree));
    if (tree_ids.insert(hex).second) trees.emplace_back(repo, std::move(held));
  };
  std::set<std::string> origins_read;
  std::vector<std::string> gone;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      gone.push_back(path);
      continue;
    }
    git_repository* raw = nullptr;
    int rc = git_repository_open(&raw, path.c_str());
    if (rc != 0) return declarations(key, "the checkout is not a readable repository: " + git_error_text(rc));
    std::shared_ptr<git_repository> repo(raw, &git_repository_free);
    git_reference* head = nullptr;
    rc = git_repository_head(&head, repo.get());
    if (rc == 0) {
      RefPtr head_ref(head);
      git_object* tree_object = nullptr;
      rc = git_reference_peel(&tree_object, head_ref.get(), GIT_OBJECT_TREE);
      if (rc != 0) return declarations(key, "HEAD names no readable tree: " + git_error_text(rc));
      keep_tree(repo, tree_object);
    } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
      return declarations(key, "HEAD cannot be read: " + git_error_text(rc));
    }
    auto address = origin_address(repo.get());
    if (auto* failure = std::get_if<std::string>(&address)) return declarations(key, *failure);
    const std::optional<std::string>& url = std::get<std::optional<std::string>>(address);
    if (!url || !origins_read.insert(*url).second) continue;
    std::optional<git::OriginHeadNow> now;
    {
      AskedOrigins& asked = asked_origins();
      std::lock_guard<std::mutex> lock(asked.mutex);
      if (auto it = asked.answers.find({path, *url}); it != asked.answers.end()) now = it->second;
    }
    if (!now) {
      auto answer = git::origin_head_now(path);
      if (!answer) {
        DerivationFailure f =
            declarations(key, "the default branch its origin holds now cannot be read: " + answer.error().message());
        f.hint = fmt::format(
            "The origin of the registered checkout {} of a private repository could not be asked what its default "
            "branch declares now (what git said is in the evidence)",
            path);
        return f;
      }
      now = *answer;
      std::lock_guard<std::mutex> lock(asked_origins().mutex);
      asked_origins().answers[{path, *url}] = *now;
    }
    if (now->commit.empty()) continue;
    // Asked of git after the repository was opened: its objects are looked for afresh.
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repo.get()) == 0) {
      git_odb_refresh(odb);
      git_odb_free(odb);
    }
    git_oid id;
    git_object* tree_object = nullptr;
    if (git_oid_fromstr(&id, now->commit.c_str()) != 0 ||
        (rc = git_object_lookup(&tree_object, repo.get(), &id, GIT_OBJECT_COMMIT)) != 0)
      return declarations(key, "the default branch its origin holds now cannot be read: " + git_error_text(rc));
    ObjectPtr commit(tree_object);
    git_object* peeled = nullptr;
    if ((rc = git_object_peel(&peeled, commit.get(), GIT_OBJECT_TREE)) != 0)
      return declarations(key, "the default branch its origin holds now names no readable tree: " + git_error_text(rc));
    keep_tree(repo, peeled);
  }
  if (gone.size() == paths.size()) return gone_checkouts(key, gone);
  if (trees.empty()) return declared_terms(key, owner, name, {}, {}, pub);
  std::vector<DerivedTerm> terms;
  for (const auto& [repo, tree] : trees) {
    NameSet manifest;
    TermsFile declared;
    if (auto f = tree_declarations(key, repo.get(), reinterpret_cast<const git_tree*>(tree.get()), manifest, declared))
      return std::move(*f);
    Terms given = declared_terms(key, owner, name, manifest, declared, pub);
    if (auto* f = std::get_if<DerivationFailure>(&given)) return std::move(*f);
    for (DerivedTerm& t : std::get<std::vector<DerivedTerm>>(given)) terms.push_back(std::move(t));
  }
  auto order = [](const DerivedTerm& t) { return std::tie(t.term, t.mode, t.case_sensitive); };
  std::sort(terms.begin(), terms.end(), [&](const DerivedTerm& a, const DerivedTerm& b) { return order(a) < order(b); });
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

// The terms of one set of declarations, sorted, each once.
Terms declared_terms(const std::string& key, const std::optional<std::string>& owner, const std::string& name,
                     const NameSet& manifest, const TermsFile& declared, const PublicSets& pub) {
  std::vector<TermRecord> records;
  std::optional<std::string> owner_name;
  if (owner) {
    owner_name = *owner + "/" + name;
    records.push_back({*owner_name, *owner_name, false, MatchMode::Substring, false});
  }
  const auto& generic = generic_words();
  auto add_name = [&](const std::string& n) {
    if (blank(n)) return;
    std::string nf = normalize_and_fold(n);
    bool is_generic = pub.names.count(nf) || pub.owners.count(nf) || generic.count(nf);
    if (!is_generic) records.push_back({n, n, false, MatchMode::WholeWord, true});
    else if (owner_name) records.push_back({n, *owner_name, false, MatchMode::OwnerNameOnly, true});
    else records.push_back({n, std::nullopt, false, MatchMode::WholeWord, true});
  };
  add_name(name);
  for (const auto& n : manifest) add_name(n);
  if (owner && !pub.owners.count(normalize_and_fold(*owner)))
    records.push_back({*owner, *owner, false, MatchMode::WholeWord, true});
  for (std::size_t i = 0; i < declared.terms.size(); ++i) {
    const std::string& t = declared.terms[i];
    if (blank(t)) return declarations(key, fmt::format("declared term {} is empty", i + 1));
    records.push_back({t, t, false, MatchMode::WholeWord, true});
  }

  std::vector<std::string> seen;  // normal forms of the exceptions so far
  std::string own_nf = owner_name ? normalize_and_fold(*owner_name) : std::string();
  for (std::size_t i = 0; i < declared.exceptions.size(); ++i) {
    const TermException& e = declared.exceptions[i];
    std::size_t index = i + 1;
    if (blank(e.term)) return declarations(key, fmt::format("exception {} names an empty term", index));
    std::string nf = normalize_and_fold(e.term);
    if (auto it = std::find(seen.begin(), seen.end(), nf); it != seen.end())
      return declarations(key, fmt::format("exceptions {} and {} name the same term, so which applies is ambiguous",
                                           (it - seen.begin()) + 1, index));
    seen.push_back(nf);
    if (owner_name && nf == own_nf)
      return declarations(key,
                          fmt::format("exception {} names the repository's own owner/name, which always matches", index));
    bool applied = false;
    for (TermRecord& r : records) {
      if (!r.exceptable || !r.matched || normalize_and_fold(r.text) != nf) continue;
      applied = true;
      switch (e.action) {
        case TermAction::Drop: r.matched.reset(); break;
        case TermAction::WholeWord:
          // The record is looked for as a word of its own again, in any case.
          r.matched = r.text;
          r.mode = MatchMode::WholeWord;
          break;
        case TermAction::CaseSensitive:
          r.case_sensitive = true;
          if (r.mode != MatchMode::OwnerNameOnly) r.matched = e.term;
          break;
        case TermAction::OwnerNameOnly:
          if (owner_name) {
            r.matched = *owner_name;
            r.case_sensitive = false;
            r.mode = MatchMode::OwnerNameOnly;
          } else {
            r.matched.reset();
          }
          break;
      }
    }
    if (!applied)
      return declarations(key, fmt::format("exception {} names no term this repository derives or declares", index));
  }

  std::vector<DerivedTerm> terms;
  for (const TermRecord& r : records)
    if (r.matched) terms.push_back({*r.matched, r.case_sensitive, r.mode});
  auto order = [](const DerivedTerm& t) { return std::tie(t.term, t.mode, t.case_sensitive); };
  std::sort(terms.begin(), terms.end(), [&](const DerivedTerm& a, const DerivedTerm& b) { return order(a) < order(b); });
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

}  // namespace

Derivation derive_terms(const TermScope& scope, const RecordedPublic* recheck) {
  if (scope.named && scope.named->empty()) return DerivedTerms{};
  auto loaded = registry::load();
  if (!loaded) return DerivationFailure{Unavailability::Registry, loaded.error().message(), std::nullopt};
  const registry::Registry& reg = *loaded;
  auto rules = policy::load_rules(reg);
  if (!rules) return DerivationFailure{Unavailability::Rules, rules.error().message(), std::nullopt};

  std::map<std::string, bool> is_private;
  std::map<std::string, registry::IdentityKey> keys;
  PublicSets pub;
  for (const auto& [key, identity] : reg.identities) {
    std::string checkout = registry::checkout_path_of_identity(reg, key).value_or("");
    const registry::IdentityKey& ik = keys.emplace(key, registry::identity_key_of(reg, key)).first->second;
    policy::ResolvedPolicy p = policy::resolve_policy(rules->rules, rules->path, ik, checkout);
    registry::Visibility effective = identity.visibility;
    if (p.visibility) {
      effective = *p.visibility == records::DeclaredVisibility::Public ? registry::Visibility::Public
                                                                        : registry::Visibility::Private;
    } else if (recheck && effective == registry::Visibility::Public && key != recheck->destination) {
      auto now = recheck->host ? registry::current_visibility(*recheck->host, ik)
                               : Result<registry::Visibility>(registry::Visibility::Unknown);
      effective = now ? *now : registry::Visibility::Unknown;
    }
    bool priv = effective != registry::Visibility::Public;
    is_private[key] = priv;
    if (!priv && ik.hosted()) {
      pub.names.insert(normalize_and_fold(ik.name));
      pub.owners.insert(normalize_and_fold(ik.owner));
    }
  }

  std::vector<std::string> resolved;
  if (!scope.named) {
    for (const auto& [key, priv] : is_private)
      if (priv) resolved.push_back(key);
  } else {
    for (const std::string& text : *scope.named) {
      std::string key = registry::parse_identity_key(text).key;
      auto it = is_private.find(key);
      if (it == is_private.end())
        return DerivationFailure{Unavailability::Unregistered, "not a registered identity", text};
      if (!it->second) continue;
      if (std::find(resolved.begin(), resolved.end(), key) == resolved.end()) resolved.push_back(key);
    }
  }

  DerivedTerms out;
  out.identity_count = resolved.size();
  std::set<std::tuple<std::string, MatchMode, bool>> given;
  for (const std::string& key : resolved) {
    auto terms = identity_terms(reg, keys.at(key), pub);
    if (auto* f = std::get_if<DerivationFailure>(&terms)) return std::move(*f);
    for (DerivedTerm& t : std::get<std::vector<DerivedTerm>>(terms)) {
      if (!given.emplace(t.term, t.mode, t.case_sensitive).second) continue;
      out.terms.push_back(std::move(t));
      out.term_identities.push_back(key);
    }
  }
  return out;
}

}  // namespace korvel::boundary::derive
