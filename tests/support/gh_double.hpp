#pragma once
// Drives the gh double from a test: writes its host state, points KORVEL_GH at it
// for the life of the object, and reads back every call it was given.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "records/json.hpp"
#include "support/fixtures.hpp"

namespace korvel::test_support {

class GhDouble {
 public:
  // Sets KORVEL_GH, KORVEL_GH_DOUBLE_STATE and KORVEL_GH_DOUBLE_LOG in this process
  // (restored on destruction); env() gives the same for child processes.
  GhDouble();
  ~GhDouble();
  GhDouble(const GhDouble&) = delete;
  GhDouble& operator=(const GhDouble&) = delete;

  // The object `gh api repos/{slug}` prints.
  void set_repo(const std::string& slug, records::Value repo);
  void set_repo_visibility(const std::string& slug, const std::string& visibility);
  void remove_repo(const std::string& slug);
  // A call (or, with prefix, every call that begins so) answers with this output and exit
  // code, after hanging `hang_seconds` when above zero. Earlier scripts win.
  void script(std::vector<std::string> args, int exit, std::string out, std::string err = {},
              double hang_seconds = 0, bool prefix = false);
  void clear_scripts();
  // Writes a state file that is not JSON, to see the double itself fail.
  void break_state();

  // The host side of a repository (pulls, runs, rules, protection, origin...), created when
  // absent; change it and call save(). The double's own changes are seen after reload().
  records::Value& hosted(const std::string& slug);
  // A top-level setting ("user", "token", "old_gh", "version").
  void set(const std::string& key, records::Value value);
  // Reads back the state the double wrote.
  void reload();
  // One pull request as the double holds it now (null when there is none).
  records::Value pull(const std::string& slug, std::uint64_t number);

  std::vector<std::vector<std::string>> calls() const;
  void clear_calls();

  std::map<std::string, std::optional<std::string>> env() const;
  const std::filesystem::path& program() const { return program_; }
  records::Value& state() {
    reload();
    return state_;
  }
  void save() const;

 private:
  TempDir dir_;
  std::filesystem::path program_, state_file_, log_file_;
  records::Value state_;
  mutable std::string saved_text_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace korvel::test_support
