#include "boundary/derive/derive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <tuple>

#include "boundary/derive/generic_words.hpp"
#include "boundary/derive/manifests.hpp"
#include "boundary/derive/terms_file.hpp"
#include "boundary/git_error.hpp"
#include "boundary/normal_form.hpp"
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

// One identity's terms: its checkout's records read and derived, or why they could not be.
// What is in force is what HEAD declares and what the default branch origin holds declares: a
// checkout left on an older or unborn branch does not take back the terms the project declares.
Terms identity_terms(const registry::Registry& reg, const registry::IdentityKey& ik, const PublicSets& pub) {
  const std::string& key = ik.key;
  std::optional<std::string> checkout = registry::checkout_path_of_identity(reg, key);
  if (!checkout) return declarations(key, "no registered checkout to read its committed declarations from");
  std::optional<std::string> owner;
  std::string name;
  if (ik.hosted()) {
    owner = ik.owner;
    name = ik.name;
  } else {
    name = std::filesystem::path(key).filename().string();
  }

  native_objects::ensure_libgit2();
  git_repository* raw = nullptr;
  int rc = git_repository_open(&raw, checkout->c_str());
  if (rc != 0) return declarations(key, "the checkout is not a readable repository: " + git_error_text(rc));
  RepoPtr repo(raw);
  std::vector<ObjectPtr> trees;
  git_reference* head = nullptr;
  rc = git_repository_head(&head, repo.get());
  if (rc == 0) {
    RefPtr head_ref(head);
    git_object* tree_object = nullptr;
    rc = git_reference_peel(&tree_object, head_ref.get(), GIT_OBJECT_TREE);
    if (rc != 0) return declarations(key, "HEAD names no readable tree: " + git_error_text(rc));
    trees.emplace_back(tree_object);
  } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
    return declarations(key, "HEAD cannot be read: " + git_error_text(rc));
  }
  // Origin's default branch as the checkout last fetched it: the branch its HEAD names, else a
  // main or master.
  for (const char* spec : {"refs/remotes/origin/HEAD", "refs/remotes/origin/main", "refs/remotes/origin/master"}) {
    git_object* tree_object = nullptr;
    rc = git_revparse_single(&tree_object, repo.get(), (std::string(spec) + "^{tree}").c_str());
    if (rc == GIT_ENOTFOUND) continue;
    if (rc != 0) return declarations(key, std::string(spec) + " names no readable tree: " + git_error_text(rc));
    ObjectPtr tree(tree_object);
    if (trees.empty() || !git_oid_equal(git_object_id(trees.front().get()), git_object_id(tree.get())))
      trees.push_back(std::move(tree));
    break;
  }
  if (trees.empty()) return declared_terms(key, owner, name, {}, {}, pub);
  std::vector<DerivedTerm> terms;
  for (const ObjectPtr& tree : trees) {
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
