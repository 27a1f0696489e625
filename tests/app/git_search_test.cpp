// Which git the built program runs: the search path is asked directory by directory, and in each
// for "git.exe", "git.cmd", "git.bat" and "git" in that order.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/session_host.hpp"

namespace korvel::app {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::SessionHost;
using test_support::write_file;

// The git this test process would run, for the candidates to hand over to.
std::string real_git() {
  std::stringstream dirs(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string d; std::getline(dirs, d, ':');) {
    fs::path c = fs::path(d.empty() ? "." : d) / "git";
    struct stat st;
    if (::stat(c.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(c.c_str(), X_OK) == 0) return c.string();
  }
  return "/usr/bin/git";
}

TEST(GitSearch, TheFirstNameOfTheFirstDirectoryHoldingOneRunsEveryGitCommand) {
  enum Kind { Program, NotExecutable, Directory };
  struct Entry {
    std::string path;  // directory/name under the scratch directory
    Kind kind;
  };
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::string runs;
  };
  const Case cases[] = {
      {"git.exe first", {{"a/git", Program}, {"a/git.cmd", Program}, {"a/git.exe", Program}}, "a/git.exe"},
      {"a directory named git.exe is passed over",
       {{"a/git.exe", Directory}, {"a/git.cmd", Program}, {"a/git", Program}}, "a/git.cmd"},
      {"git.bat before git", {{"a/git", Program}, {"a/git.bat", Program}}, "a/git.bat"},
      {"git alone", {{"a/git", Program}}, "a/git"},
      {"the earlier directory wins", {{"a/git", Program}, {"b/git.exe", Program}}, "a/git"},
      {"a directory without one hands over", {{"b/git.cmd", Program}}, "b/git.cmd"},
      {"a file that cannot be started is passed over", {{"a/git.exe", NotExecutable}, {"a/git", Program}}, "a/git"},
  };
  const std::string git = real_git();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionHost host;
    const fs::path scratch = host.home.path() / "search";
    const fs::path log = host.home.path() / "ran.log";
    fs::create_directories(scratch / "a");
    fs::create_directories(scratch / "b");
    for (const Entry& e : c.entries) {
      const fs::path p = scratch / e.path;
      if (e.kind == Directory) {
        fs::create_directories(p);
        continue;
      }
      write_file(p, "#!/bin/sh\necho '" + e.path + "' >> '" + log.string() + "'\nexec '" + git + "' \"$@\"\n");
      fs::permissions(p, e.kind == Program ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    const char* path = std::getenv("PATH");
    host.env["PATH"] = (scratch / "a").string() + ":" + (scratch / "b").string() + ":" + (path ? path : "/usr/bin:/bin");
    auto opened = host.korvel({"session", "open", host.work.string()});
    ASSERT_EQ(opened.exit_code, 0) << opened.err;
    std::set<std::string> ran;
    std::stringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) ran.insert(line);
    EXPECT_EQ(ran, std::set<std::string>{c.runs});
  }
}

}  // namespace
}  // namespace korvel::app
