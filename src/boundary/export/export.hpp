#pragma once
// Moving one directory of a private repository's branch into a verified-public repository as
// one neutral commit on a new local branch, after a boundary check of everything written.
// Nothing is pushed and no working tree is touched.

#include <git2.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "boundary/derive/terms.hpp"
#include "boundary/verdict.hpp"
#include "error/error.hpp"
#include "registry/visibility.hpp"

namespace korvel::export_ {

struct ExportArgs {
  std::string from, branch, directory, to, target_directory, branch_name;
  boundary::TermScope scope;
};

struct ExportFile {
  std::string path;  // relative to the exported directory
  std::string content;
  bool executable = false;
};

struct ExportSource {
  std::vector<ExportFile> files;
  std::vector<std::string> commit_messages;  // newest first
};

struct ExportOutcome {
  std::string branch, head;
};

inline constexpr const char* kExportMessage = "Add generic example fixtures";

// The destination's visibility is asked of the host through `host` unless the rules declare it.
Result<ExportOutcome> export_directory(const ExportArgs& args, const registry::HostOpener& host);
bool is_relative_normalized(std::string_view path);
bool is_outside_directory(std::string_view directory, std::string_view path);
Result<ExportSource> read_source(const std::filesystem::path& checkout, const ExportArgs& args);
Result<void> collect_files(git_repository* repo, const git_tree* tree, const std::string& prefix,
                           std::vector<ExportFile>& files);
boundary::BoundaryVerdict check_terms(const ExportArgs& args, const ExportSource& source, boundary::Findings& findings,
                                      boundary::BoundaryStats& stats);
Result<std::string> write_destination(const std::filesystem::path& checkout, const std::string& target_directory,
                                      const std::string& branch_name, const std::vector<ExportFile>& files);

// The refusal: the detail is recorded privately, the reason alone is shown.
Error refuse_with_evidence(std::string_view reason, std::string detail = {});
Error refuse_with_git_error(std::string_view reason, int code);

}  // namespace korvel::export_
