#include "workspaces/workspaces_file.hpp"

#include <fmt/format.h>

#include <limits>

#include "records/config.hpp"
#include "records/json.hpp"
#include "repository_match/match_yaml.hpp"
#include "workspaces/maintenance_yaml.hpp"

namespace korvel::workspaces {

using records::YamlError;
using records::YamlNode;
using records::YamlResult;
using records::YamlStatus;

namespace {

// A null mapping reads as a mapping with no keys.
YamlStatus walk(const YamlNode& node, const records::YamlRecordSpec& spec,
                const std::function<YamlStatus(std::size_t, const YamlNode&)>& on_field) {
  if (node.is_null()) {
    YamlNode empty;
    empty.kind = YamlNode::Kind::Mapping;
    empty.line = node.line;
    empty.column = node.column;
    return records::read_mapping(empty, spec, on_field);
  }
  return records::read_mapping(node, spec, on_field);
}

YamlResult<std::vector<std::string>> read_list(const YamlNode& v) {
  if (v.is_null()) return std::vector<std::string>{};
  return records::yaml_read_string_list(v);
}

}  // namespace

YamlResult<WorkspacesDefault> read_workspaces_default(const YamlNode& node) {
  WorkspacesDefault d;
  records::YamlRecordSpec spec{"struct WorkspacesDefault", {"pool", "overflow", "delete", "maintain"}, false, {}};
  auto status = walk(node, spec, [&](std::size_t i, const YamlNode& v) -> YamlStatus {
    switch (i) {
      case 0: {
        auto p = records::yaml_read_u32(v);
        if (!p) return std::move(p).error();
        d.pool = *p;
        break;
      }
      case 1: {
        auto b = records::read_raw_bound(v);
        if (!b) return std::move(b).error();
        d.overflow = *b;
        break;
      }
      case 2: {
        auto l = read_list(v);
        if (!l) return std::move(l).error();
        d.delete_entries = std::move(l).value();
        break;
      }
      default: {
        if (v.is_null()) break;
        auto m = yaml_maintenance_value(v);
        if (!m) return std::move(m).error();
        d.maintain = std::move(m).value();
      }
    }
    return {};
  });
  if (!status) return std::move(status).error();
  return d;
}

YamlResult<WorkspaceRule> read_workspace_rule(const YamlNode& node) {
  WorkspaceRule r;
  records::YamlRecordSpec spec{"struct WorkspaceRule", {"match", "pool", "overflow", "delete", "maintain"}, false,
                               {"match"}};
  auto status = walk(node, spec, [&](std::size_t i, const YamlNode& v) -> YamlStatus {
    if (i == 0) {
      auto m = repository_match::read_yaml(v);
      if (!m) return std::move(m).error();
      r.match = std::move(m).value();
      return {};
    }
    if (v.is_null()) return {};
    switch (i) {
      case 1: {
        auto p = records::yaml_read_u32(v);
        if (!p) return std::move(p).error();
        r.pool = *p;
        break;
      }
      case 2: {
        auto b = records::read_raw_bound(v);
        if (!b) return std::move(b).error();
        r.overflow = *b;
        break;
      }
      case 3: {
        auto l = records::yaml_read_string_list(v);
        if (!l) return std::move(l).error();
        r.delete_entries = std::move(l).value();
        break;
      }
      default: {
        auto m = yaml_maintenance_value(v);
        if (!m) return std::move(m).error();
        r.maintain = std::move(m).value();
      }
    }
    return {};
  });
  if (!status) return std::move(status).error();
  return r;
}

YamlResult<WorkspacesFile> read_workspaces_file(const YamlNode& node) {
  WorkspacesFile f;
  records::YamlRecordSpec spec{"struct WorkspacesFile", {"version", "default", "rules"}, false, {"version"}};
  auto status = walk(node, spec, [&](std::size_t i, const YamlNode& v) -> YamlStatus {
    if (i == 0) {
      auto n = records::yaml_read_u32(v);
      if (!n) return std::move(n).error();
      f.version = *n;
    } else if (i == 1) {
      auto d = read_workspaces_default(v);
      if (!d) return std::move(d).error();
      f.default_section = std::move(d).value();
    } else {
      if (v.is_null()) return {};
      if (!v.is_sequence())
        return records::yaml_error_at(v, fmt::format("invalid type: {}, expected a sequence", records::yaml_found(v)));
      for (const YamlNode& item : v.items) {
        auto rule = read_workspace_rule(item);
        if (!rule) return std::move(rule).error();
        f.rules.push_back(std::move(rule).value());
      }
    }
    return {};
  });
  if (!status) return std::move(status).error();
  return f;
}

}  // namespace korvel::workspaces
