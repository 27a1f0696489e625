#include "boundary/derive/manifests.hpp"

#include <fmt/format.h>

#include "boundary/git_error.hpp"
#include "native_objects/handles.hpp"
#include "policy/rules.hpp"
#include "records/json.hpp"
#include "records/toml.hpp"
#include "utf8/utf8.hpp"

namespace korvel::boundary::derive {
namespace {

using native_objects::ObjectPtr;
using native_objects::TreePtr;

struct TreeEntryFree {
  void operator()(git_tree_entry* e) const { git_tree_entry_free(e); }
};
using EntryPtr = std::unique_ptr<git_tree_entry, TreeEntryFree>;

struct Dir {
  std::string path;
  TreePtr tree;
};

std::string join_path(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : dir + "/" + std::string(name);
}

std::string joined(const std::vector<std::string>& components) {
  std::string s;
  for (const auto& c : components) s = join_path(s, c);
  return s;
}

bool is_drive_rooted(std::string_view p) {
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\');
}

}  // namespace

FileRead read_committed_file(git_repository* repo, const git_tree* tree, const std::string& path) {
  git_tree_entry* raw = nullptr;
  int rc = git_tree_entry_bypath(&raw, tree, path.c_str());
  if (rc == GIT_ENOTFOUND) return Absent{};
  if (rc != 0) return Failure{fmt::format("{} cannot be read: {}", path, git_error_text(rc))};
  EntryPtr entry(raw);
  git_object* object = nullptr;
  rc = git_tree_entry_to_object(&object, repo, entry.get());
  if (rc != 0) return Failure{fmt::format("{} is not a readable file: {}", path, git_error_text(rc))};
  ObjectPtr owned(object);
  git_object* peeled = nullptr;
  rc = git_object_peel(&peeled, owned.get(), GIT_OBJECT_BLOB);
  if (rc != 0) return Failure{fmt::format("{} is not a readable file: {}", path, git_error_text(rc))};
  ObjectPtr blob(peeled);
  const auto* b = reinterpret_cast<const git_blob*>(blob.get());
  std::string text(static_cast<const char*>(git_blob_rawcontent(b)), static_cast<std::size_t>(git_blob_rawsize(b)));
  if (!utf8::valid(text)) return Failure{path + " is not UTF-8"};
  return text;
}

std::optional<std::vector<std::string>> normalize_member_pattern(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  if (pattern[0] == '/' || pattern[0] == '\\' || is_drive_rooted(pattern)) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= pattern.size()) {
    std::size_t slash = pattern.find('/', start);
    std::string_view c = pattern.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c == "..") return std::nullopt;
    if (!c.empty() && c != ".") out.emplace_back(c);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> toml_string_at(const toml::table& table, const std::vector<std::string_view>& keys) {
  const toml::table* t = &table;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const toml::node* n = t->get(keys[i]);
    if (!n) return std::nullopt;
    if (i + 1 == keys.size()) {
      if (auto s = n->value<std::string>(); s && n->is_string()) return *s;
      return std::nullopt;
    }
    t = n->as_table();
    if (!t) return std::nullopt;
  }
  return std::nullopt;
}

std::variant<std::vector<std::string>, std::string> toml_string_list(const toml::node* value, std::string_view subject) {
  std::vector<std::string> out;
  if (!value) return out;
  const toml::array* a = value->as_array();
  if (!a) return fmt::format("{} is not an array", subject);
  for (const toml::node& e : *a) {
    if (!e.is_string()) return fmt::format("{} holds something that is not a string", subject);
    out.push_back(*e.value<std::string>());
  }
  return out;
}

void insert_package_name(const std::string& name, NameSet& names) {
  names.insert(name);
  if (!name.empty() && name[0] == '@') {
    std::size_t slash = name.find('/');
    if (slash != std::string::npos) names.insert(name.substr(slash + 1));
  }
}

std::variant<std::vector<std::string>, std::string> expand_workspace_members(
    git_repository* repo, const git_tree* tree, const std::vector<std::string>& members,
    const std::vector<std::string>& excludes, std::string_view manifest) {
  std::vector<std::string> excluded;
  for (const auto& e : excludes) {
    auto n = normalize_member_pattern(e);
    if (!n) return fmt::format("exclude pattern {} is not inside the repository", e);
    excluded.push_back(joined(*n));
  }
  std::vector<std::string> result;
  for (const auto& pattern : members) {
    bool wildcard = pattern.find('*') != std::string::npos;
    auto components = normalize_member_pattern(pattern);
    if (!components) return fmt::format("member pattern {} is not inside the repository", pattern);
    std::vector<Dir> matched;
    git_tree* root = nullptr;
    if (git_tree_dup(&root, const_cast<git_tree*>(tree)) != 0)
      return fmt::format("{} cannot be read: {}", pattern, git_error_text(-1));
    matched.push_back(Dir{"", TreePtr(root)});
    for (const auto& component : *components) {
      std::vector<Dir> next;
      for (const Dir& d : matched) {
        std::size_t count = git_tree_entrycount(d.tree.get());
        for (std::size_t i = 0; i < count; ++i) {
          const git_tree_entry* e = git_tree_entry_byindex(d.tree.get(), i);
          if (git_tree_entry_type(e) != GIT_OBJECT_TREE) continue;
          std::string_view name = git_tree_entry_name(e);
          if (!utf8::valid(name) || !policy::wildcard_match(component, name)) continue;
          git_object* sub = nullptr;
          int rc = git_tree_entry_to_object(&sub, repo, e);
          if (rc != 0) return fmt::format("{} cannot be read: {}", name, git_error_text(rc));
          next.push_back(Dir{join_path(d.path, name), TreePtr(reinterpret_cast<git_tree*>(sub))});
        }
      }
      matched = std::move(next);
    }
    std::erase_if(matched, [&](const Dir& d) {
      return std::find(excluded.begin(), excluded.end(), d.path) != excluded.end();
    });
    if (!wildcard) {
      if (std::find(excluded.begin(), excluded.end(), joined(*components)) != excluded.end()) continue;
      if (matched.empty()) return fmt::format("member {} is not committed", pattern);
    }
    for (const Dir& d : matched) {
      std::string path = join_path(d.path, manifest);
      FileRead read = read_committed_file(repo, tree, path);
      if (auto* f = std::get_if<Failure>(&read)) return f->message;
      if (std::holds_alternative<Absent>(read)) {
        if (!wildcard) return path + " is not committed";
        continue;
      }
      result.push_back(std::move(std::get<std::string>(read)));
    }
  }
  return result;
}

namespace {

std::optional<std::string> cargo_names(git_repository* repo, const git_tree* tree, NameSet& names) {
  FileRead read = read_committed_file(repo, tree, "Cargo.toml");
  if (auto* f = std::get_if<Failure>(&read)) return f->message;
  if (std::holds_alternative<Absent>(read)) return std::nullopt;
  auto doc = records::toml_parse(std::get<std::string>(read));
  if (!doc) return "Cargo.toml does not parse: " + doc.error().message;
  if (auto n = toml_string_at(*doc, {"package", "name"})) names.insert(*n);
  std::vector<std::string> members, excludes;
  if (const toml::table* ws = doc->get_as<toml::table>("workspace")) {
    auto m = toml_string_list(ws->get("members"), "Cargo.toml [workspace].members");
    if (auto* e = std::get_if<std::string>(&m)) return *e;
    members = std::get<std::vector<std::string>>(m);
    auto x = toml_string_list(ws->get("exclude"), "Cargo.toml [workspace].exclude");
    if (auto* e = std::get_if<std::string>(&x)) return *e;
    excludes = std::get<std::vector<std::string>>(x);
  }
  auto texts = expand_workspace_members(repo, tree, members, excludes, "Cargo.toml");
  if (auto* e = std::get_if<std::string>(&texts)) return *e;
  for (const auto& text : std::get<std::vector<std::string>>(texts)) {
    auto member = records::toml_parse(text);
    if (!member) return "a workspace member's Cargo.toml does not parse: " + member.error().message;
    if (auto n = toml_string_at(*member, {"package", "name"})) names.insert(*n);
  }
  return std::nullopt;
}

std::optional<std::string> package_json_names(git_repository* repo, const git_tree* tree, NameSet& names) {
  FileRead read = read_committed_file(repo, tree, "package.json");
  if (auto* f = std::get_if<Failure>(&read)) return f->message;
  if (std::holds_alternative<Absent>(read)) return std::nullopt;
  auto doc = records::parse_json(std::get<std::string>(read));
  if (!doc) return "package.json does not parse: " + doc.error().display();
  if (!doc->is_object()) return std::nullopt;
  if (const records::Value* n = doc->find("name"); n && n->is_string()) insert_package_name(n->as_string(), names);
  std::vector<std::string> patterns;
  if (const records::Value* ws = doc->find("workspaces")) {
    const records::Value* list = nullptr;
    if (ws->is_array()) list = ws;
    else if (ws->is_object()) {
      list = ws->find("packages");
      if (list && !list->is_array()) return std::string("package.json workspaces.packages is not an array");
    } else {
      return std::string("package.json workspaces is not an array or object");
    }
    if (list)
      for (const records::Value& p : list->as_array()) {
        if (!p.is_string()) return std::string("package.json workspaces holds a non-string");
        patterns.push_back(p.as_string());
      }
  }
  auto texts = expand_workspace_members(repo, tree, patterns, {}, "package.json");
  if (auto* e = std::get_if<std::string>(&texts)) return *e;
  for (const auto& text : std::get<std::vector<std::string>>(texts)) {
    auto member = records::parse_json(text);
    if (!member) return "a workspace's package.json does not parse: " + member.error().display();
    if (const records::Value* n = member->find("name"); n && n->is_string())
      insert_package_name(n->as_string(), names);
  }
  return std::nullopt;
}

std::optional<std::string> pyproject_names(git_repository* repo, const git_tree* tree, NameSet& names) {
  FileRead read = read_committed_file(repo, tree, "pyproject.toml");
  if (auto* f = std::get_if<Failure>(&read)) return f->message;
  if (std::holds_alternative<Absent>(read)) return std::nullopt;
  auto doc = records::toml_parse(std::get<std::string>(read));
  if (!doc) return "pyproject.toml does not parse: " + doc.error().message;
  if (auto n = toml_string_at(*doc, {"project", "name"})) names.insert(*n);
  if (auto n = toml_string_at(*doc, {"tool", "poetry", "name"})) names.insert(*n);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> manifest_names(git_repository* repo, const git_tree* tree, NameSet& names) {
  if (auto e = cargo_names(repo, tree, names)) return e;
  if (auto e = package_json_names(repo, tree, names)) return e;
  return pyproject_names(repo, tree, names);
}

}  // namespace korvel::boundary::derive
