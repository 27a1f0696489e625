// Runs one call of the git layer in a process of its own, so that a test can put a fake `git`
// first on PATH (the git executable is located once per process) or hold a repository lock
// from outside. Usage: git_layer_driver RESULT-FILE COMMAND ARGS...
// The result file receives "key=value" lines; in values a backslash is written "\\" and a line
// feed "\n".
//   run DIR|- ARGS...            git::run_git: code, out_valid, err_valid, out, err, problems
//   checked DIR|- ARGS...        git::run_git_checked
//   locate                       platform::locate_git
//   fetch-branch-locked DIR B    answer (1 or 0)
//   fetch-origin-locked DIR
//   fetch-into-locked DIR OBJECT answer (1 or 0)
//   fetch-refspec DIR SOURCE B DESTINATION
//                                answer (1 or 0)
//   pin-retention DIR
//   hold DIR fetch|retention READY-FILE MS
//                                takes the lock in DIR's common git directory, writes READY-FILE,
//                                holds the lock for MS milliseconds
//   push-lease DIR REF [EXPECTED] | push-no-verify DIR B C | push-delete DIR B E | push-create DIR B C
//                                outcome (accepted or rejected), refs, reason, text
//   discard DIR                  git::discard_merge_in_progress
//   conflicts DIR                git::conflicted_paths: paths, or none=1
//   merge-or-abort DIR R M       paths of the conflicts that were abandoned, or merged=1
//   log-messages DIR FROM TO     count
// Any error of the layer is written as "error=<message>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "git/history.hpp"
#include "git/merge.hpp"
#include "git/refs.hpp"
#include "git/remote.hpp"
#include "git/runner.hpp"
#include "locks/locks.hpp"
#include "platform/process.hpp"

namespace {

namespace git = korvel::git;
namespace fs = std::filesystem;

std::string escaped(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

class Result {
 public:
  explicit Result(const char* path) : out_(path, std::ios::binary | std::ios::trunc) {}
  void put(const std::string& key, const std::string& value) { out_ << key << '=' << escaped(value) << '\n'; }
  void flush() { out_.flush(); }

 private:
  std::ofstream out_;
};

std::optional<fs::path> dir_arg(const std::string& a) {
  if (a == "-") return std::nullopt;
  return fs::path(a);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "\x1f" : "") + v[i];
  return out;
}

void put_output(Result& r, const git::GitOutput& o) {
  r.put("code", std::to_string(o.code));
  r.put("out_valid", o.out_valid ? "1" : "0");
  r.put("err_valid", o.err_valid ? "1" : "0");
  r.put("out", o.out);
  r.put("err", o.err);
  r.put("problems", joined(o.read_problems));
}

void put_push(Result& r, const korvel::Result<git::PushOutcome>& p) {
  if (!p.ok()) return r.put("error", p.error().message());
  if (const auto* a = std::get_if<git::PushAccepted>(&*p)) {
    r.put("outcome", "accepted");
    r.put("text", a->text);
  } else {
    const auto& j = std::get<git::PushRejected>(*p);
    r.put("outcome", "rejected");
    r.put("text", j.text);
    r.put("refs", joined(j.rejected_refs));
  }
  auto reason = git::push_rejection_reason(*p);
  if (reason) r.put("reason", *reason);
}

template <class T>
bool put_error(Result& r, const korvel::Result<T>& v) {
  if (v.ok()) return false;
  r.put("error", v.error().message());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 100;
  Result r(argv[1]);
  std::string cmd = argv[2];
  std::vector<std::string> a(argv + 3, argv + argc);

  if ((cmd == "run" || cmd == "checked") && !a.empty()) {
    std::vector<std::string> args(a.begin() + 1, a.end());
    auto o = cmd == "run" ? git::run_git(args, dir_arg(a[0])) : git::run_git_checked(args, dir_arg(a[0]));
    if (!put_error(r, o)) put_output(r, *o);
  } else if (cmd == "locate") {
    r.put("git", korvel::platform::locate_git());
  } else if (cmd == "fetch-branch-locked" && a.size() == 2) {
    auto v = git::fetch_branch_locked(a[0], a[1]);
    if (!put_error(r, v)) r.put("answer", *v ? "1" : "0");
  } else if (cmd == "fetch-into-locked" && a.size() == 2) {
    auto v = git::fetch_into_locked(a[0], a[1]);
    if (!put_error(r, v)) r.put("answer", *v ? "1" : "0");
  } else if (cmd == "fetch-refspec" && a.size() == 4) {
    auto v = git::fetch_refspec(a[0], a[1], a[2], a[3]);
    if (!put_error(r, v)) r.put("answer", *v ? "1" : "0");
  } else if (cmd == "fetch-origin-locked" && a.size() == 1) {
    auto v = git::fetch_origin_locked(a[0]);
    if (!put_error(r, v)) r.put("answer", "ok");
  } else if (cmd == "pin-retention" && a.size() == 1) {
    auto v = git::pin_object_retention(a[0]);
    if (!put_error(r, v)) r.put("answer", "ok");
  } else if (cmd == "hold" && a.size() == 4) {
    auto common = git::git_common_dir(a[0]);
    if (put_error(r, common)) return 0;
    auto guard = korvel::locks::acquire_at(*common / ("korvel-" + a[1] + ".lock"));
    if (put_error(r, guard)) return 0;
    r.put("held", "1");
    r.flush();
    std::ofstream(a[2]) << "ready";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(a[3])));
  } else if (cmd == "push-lease" && (a.size() == 2 || a.size() == 3)) {
    put_push(r, git::push_with_lease(a[0], a[1], a.size() == 3 ? std::optional<std::string>(a[2]) : std::nullopt));
  } else if (cmd == "push-no-verify" && a.size() == 3) {
    put_push(r, git::push_branch_no_verify(a[0], a[1], a[2]));
  } else if (cmd == "push-delete" && a.size() == 3) {
    put_push(r, git::push_delete_with_lease(a[0], a[1], a[2]));
  } else if (cmd == "push-create" && a.size() == 3) {
    put_push(r, git::push_with_lease_no_verify(a[0], a[1], a[2]));
  } else if (cmd == "discard" && a.size() == 1) {
    auto v = git::discard_merge_in_progress(a[0]);
    if (!put_error(r, v)) r.put("answer", "ok");
  } else if (cmd == "conflicts" && a.size() == 1) {
    auto v = git::conflicted_paths(a[0]);
    if (!put_error(r, v)) {
      if (*v) r.put("paths", joined((*v)->paths));
      else r.put("none", "1");
    }
  } else if (cmd == "merge-or-abort" && a.size() == 3) {
    auto v = git::merge_or_abort(a[0], a[1], a[2]);
    if (!put_error(r, v)) {
      if (*v) r.put("paths", joined((*v)->paths));
      else r.put("merged", "1");
    }
  } else if (cmd == "log-messages" && a.size() == 3) {
    auto v = git::git_log_messages(git::RepoPair(a[0]), a[1], a[2]);
    if (!put_error(r, v)) r.put("count", std::to_string(v->size()));
  } else {
    return 100;
  }
  return 0;
}
