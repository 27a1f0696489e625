#pragma once
// Making a branch reachable from a registered checkout: fetched into a scratch reference, then
// the local branch set to it only when that loses nothing. Only references are written.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "error/error.hpp"

namespace korvel::import_ {

struct ImportArgs {
  std::string branch;
  std::filesystem::path repo;
  std::optional<std::string> from;
  std::optional<std::string> as;
};

struct PathSource {
  std::filesystem::path path;
};
struct RemoteSource {
  std::string remote, branch;
};
using ImportSource = std::variant<PathSource, RemoteSource>;

enum class ImportOutcome { Imported, FastForwarded, AlreadyHad };
const char* outcome_word(ImportOutcome outcome);

struct ImportReport {
  std::filesystem::path checkout;
  std::string local_name;
  std::string commit;
  ImportSource source;
  ImportOutcome outcome = ImportOutcome::Imported;
};

Result<ImportReport> run_import(const ImportArgs& args);
Result<ImportReport> import_branch(bool fetched, const ImportSource& source, const std::string& branch,
                                   const std::filesystem::path& checkout, const std::string& scratch,
                                   const std::string& local_name, const std::string& repo_text,
                                   const std::optional<std::string>& from);

std::string source_label(const ImportSource& source);
Error remote_branch_name_message(const std::string& from, const std::string& remote, const std::string& inner);
std::string import_command_line(const std::string& repo, const std::string& branch,
                                const std::optional<std::string>& from, const std::string& name);

}  // namespace korvel::import_
