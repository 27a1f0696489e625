// What the commands agents call over and over cost in processes and in time: `session open` from
// a warm pool slot, `publish` under local-direct, and `status` (of the work just landed, and of
// open work in a run clone), each beside the git pair `git status` + `git log -1` in the same
// worktree. Processes are counted under `strace -f` (every program started, git's own helpers
// included); the git command lines korvel itself ran are listed with the directory each ran in.
//
// The world is a one-commit repository with a local bare origin, registered, under local-direct,
// with a pool of two slots, run as on a user's machine: no GIT_ variable (any of them turns the
// in-process answers off), the identity in a ~/.gitconfig of its own. KORVEL_BENCH_HISTORY
// sessions (2) are opened and published first, so the home holds what an agent's does.
//
//   build/bench/command_bench                  the table
//   KORVEL_BENCH_RUNS=15                       timed runs per command (11)
//   KORVEL_BENCH_LIST=1                        also every git command line counted
//   KORVEL_BENCH_VS=/path/to/other/korvel      the same world and runs for another build, side by side
//   KORVEL_BENCH_GH=/path/to/gh_double         the gh double (build/tests/tools/gh_double beside the build)
//
// Then, with the gh double as the host and a change-open policy, the gh calls of `publish`, `status`,
// `change show` and `change standings` of a fresh session each run, and how many of them were asked
// again within the same command.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Runs argv in cwd with the extra environment; standard output and error are kept.
Ran run(const std::vector<std::string>& argv, const fs::path& cwd, const std::map<std::string, std::string>& env) {
  static int serial = 0;
  const fs::path base = fs::temp_directory_path() / ("korvel-command-bench-" + std::to_string(getpid()) + "-" +
                                                      std::to_string(serial++));
  const fs::path out_file = base.string() + ".out", err_file = base.string() + ".err";
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (!env.count(std::string(kv.substr(0, kv.find('='))))) envs.emplace_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid;
  Ran ran;
  if (posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  ran.out = slurp(out_file);
  ran.err = slurp(err_file);
  fs::remove(out_file);
  fs::remove(err_file);
  return ran;
}

[[noreturn]] void fail(const std::string& what, const Ran& ran) {
  std::fprintf(stderr, "command_bench: %s failed (exit %d): %s%s\n", what.c_str(), ran.code, ran.out.c_str(),
               ran.err.c_str());
  std::exit(1);
}

std::string json_field(const std::string& json, const std::string& key) {
  const std::string marker = "\"" + key + "\":\"";
  auto at = json.find(marker);
  if (at == std::string::npos) return {};
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

std::optional<std::string> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return fs::absolute(candidate).string();
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// ---- reading an strace log

// The words of one execve argument list as strace prints it: "a", "b\n", ...
std::vector<std::string> quoted_words(std::string_view s) {
  std::vector<std::string> words;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '"') continue;
    std::string w;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] != '\\' || i + 1 >= s.size()) {
        w += s[i];
        continue;
      }
      char c = s[++i];
      if (c == 'n') w += '\n';
      else if (c == 't') w += '\t';
      else if (c >= '0' && c <= '7') {
        int v = 0, n = 0;
        while (n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7') v = v * 8 + (s[i++] - '0'), ++n;
        --i;
        w += static_cast<char>(v);
      } else w += c;
    }
    words.push_back(std::move(w));
  }
  return words;
}

struct Started {
  std::string program;
  std::vector<std::string> args;
  std::string dir;
};

// Every program started (execve that succeeded) with the directory it started in.
std::vector<Started> read_trace(const fs::path& file, const std::string& first_dir) {
  std::vector<Started> started;
  std::map<std::string, std::string> dir_of, pending;
  std::istringstream in(slurp(file));
  std::string line;
  while (std::getline(in, line)) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string pid = line.substr(0, space);
    std::string rest = line.substr(line.find_first_not_of(' ', space));
    if (rest.find("<unfinished ...>") != std::string::npos) {
      pending[pid] = rest.substr(0, rest.find("<unfinished ...>"));
      continue;
    }
    if (rest.rfind("<... ", 0) == 0) {
      auto close = rest.find("resumed>");
      if (close == std::string::npos || !pending.count(pid)) continue;
      rest = pending[pid] + rest.substr(close + 8);
      pending.erase(pid);
    }
    auto result = rest.rfind(") = ");
    if (result == std::string::npos || rest.compare(result + 4, 1, "0") != 0) continue;
    if (rest.rfind("chdir(", 0) == 0) {
      auto w = quoted_words(rest.substr(6, result - 6));
      if (!w.empty()) dir_of[pid] = w[0];
      continue;
    }
    if (rest.rfind("execve(", 0) != 0) continue;
    auto open = rest.find('['), close = rest.find("], ");
    if (open == std::string::npos || close == std::string::npos) continue;
    Started s;
    auto program = quoted_words(rest.substr(7, open - 7));
    s.program = program.empty() ? "" : program[0];
    s.args = quoted_words(rest.substr(open, close - open));
    if (!s.args.empty()) s.args.erase(s.args.begin());
    s.dir = dir_of.count(pid) ? dir_of[pid] : (started.empty() ? first_dir : "");
    started.push_back(std::move(s));
  }
  return started;
}

struct Count {
  std::size_t processes = 0;
  std::vector<std::string> questions;  // korvel's own git command lines, "[place] words"
  std::size_t repeated = 0;            // lines that stand exactly as an earlier one
};

// ---- the world

// A scratch root: korvel's home, a user whose git identity is all the configuration git reads, a
// bare origin and a clone of it, "work", holding one pushed commit on main. Removed at the end.
struct Scratch {
  static constexpr std::string_view kIdentity =
      "[user]\n\tname = bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n";
  std::string label;
  std::string korvel;
  fs::path root, home, user, origin, work;
  std::map<std::string, std::string> env;
  std::string git = on_path("git").value_or("git");

  Scratch(std::string label_, std::string binary, const std::string& tag)
      : label(std::move(label_)), korvel(std::move(binary)) {
    std::string tmpl = "/tmp/korvel-command-bench-" + tag + "XXXXXX";
    root = mkdtemp(tmpl.data());
    home = root / "home";
    user = root / "user";
    origin = root / "origin.git";
    work = root / "work";
    fs::create_directories(home);
    fs::create_directories(user);
    write(user / ".gitconfig", std::string(kIdentity));
    env = {{"HOME", user.string()}, {"KORVEL_HOME", home.string()}};
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  Ran must(const std::vector<std::string>& argv, const fs::path& cwd) const {
    Ran r = run(argv, cwd, env);
    if (r.code != 0) {
      std::string words;
      for (const auto& a : argv) words += a + " ";
      fail(label + ": " + words, r);
    }
    return r;
  }

  void lay_origin() const {
    must({git, "init", "-q", "--bare", "-b", "main", origin.string()}, root);
    must({git, "clone", "-q", origin.string(), work.string()}, root);
    must({git, "checkout", "-q", "-B", "main"}, work);
    must({git, "commit", "-q", "--allow-empty", "-m", "init"}, work);
    must({git, "push", "-q", "origin", "main"}, work);
  }
  void apply_rules(const std::string& rules) const {
    write(root / "rules.yml", rules);
    must({korvel, "rules", "apply", "--base", (root / "rules.yml").string()}, root);
  }
};

struct World : Scratch {
  World(std::string label_, std::string binary) : Scratch(std::move(label_), std::move(binary), "") {
    env["KORVEL_GH"] = "/bin/false";
    lay_origin();
    must({korvel, "register", work.string()}, root);
    apply_rules("version: 4\ndefault: {publication: local-direct, approvals: none}\nrules: []\n");
    write(home / "workspaces.yml", "version: 1\ndefault:\n  pool: 2\n");
  }

  struct Session {
    std::string token;
    fs::path worktree;
  };
  std::vector<std::string> open_args(bool run_clone) const {
    std::vector<std::string> a = {korvel, "session", "open", "work"};
    if (run_clone) a.insert(a.end(), {"--pool", "0"});
    return a;
  }
  Session opened(const Ran& r) const { return {json_field(r.out, "token"), json_field(r.out, "worktree")}; }
  Session open(bool run_clone = false) const { return opened(must(open_args(run_clone), root)); }
  void commit(const Session& s, const std::string& name) const {
    write(s.worktree / (name + ".txt"), name + "\n");
    must({git, "add", "-A"}, s.worktree);
    must({git, "commit", "-q", "-m", "feat: " + name}, s.worktree);
  }
  std::vector<std::string> publish_args(const Session& s) const {
    return {korvel, "publish", s.token, "--title", "feat: " + s.token};
  }
  void close(const Session& s) const { must({korvel, "session", "close", s.token}, root); }

  // The place a directory is, in words (so that a list reads the same in every world).
  std::string place(const std::string& dir) const {
    std::string d = dir;
    if (d.rfind(root.string(), 0) == 0) d = "<root>" + d.substr(root.string().size());
    auto ws = d.find("/workspaces/");
    if (ws != std::string::npos) {
      auto family_end = d.find('/', ws + 12);
      if (family_end != std::string::npos) d = "<family>" + d.substr(family_end);
    }
    return d;
  }

  // One run of argv under strace: the processes and korvel's git command lines.
  Count counted(const std::vector<std::string>& argv, const fs::path& cwd, Ran* out = nullptr) const {
    const fs::path trace = root / "trace.log";
    std::vector<std::string> traced = {"strace", "-f", "-qq", "-s", "4096", "-e", "trace=execve,chdir", "-e",
                                       "signal=none", "-o", trace.string()};
    traced.insert(traced.end(), argv.begin(), argv.end());
    Ran r = run(traced, cwd, env);
    if (r.code != 0) fail(label + ": " + argv[1] + " under strace", r);
    if (out) *out = r;
    Count c;
    std::map<std::string, int> seen;
    for (const auto& s : read_trace(trace, cwd.string())) {
      ++c.processes;
      if (s.program != git) continue;
      std::string words;
      for (const auto& a : s.args) {
        std::string shown = a;
        std::replace(shown.begin(), shown.end(), '\n', ' ');
        words += (words.empty() ? "" : " ") + shown;
      }
      std::string line = "[" + place(s.dir) + "] git " + words;
      if (seen[line]++ > 0) ++c.repeated;
      c.questions.push_back(line);
    }
    fs::remove(trace);
    return c;
  }
};

struct Row {
  std::string what;
  Count count;
  std::vector<double> seconds, pair;
};

// `git status` + `git log -1` in a worktree: the yardstick.
double pair_seconds(const World& w, const fs::path& worktree) {
  auto start = std::chrono::steady_clock::now();
  w.must({w.git, "status"}, worktree);
  w.must({w.git, "log", "-1"}, worktree);
  return seconds_since(start);
}

struct Measured {
  Row open, publish, status_landed, status_open;
};

// The history an agent's home holds: sessions opened in the pool, committed and published.
void prepare(const World& w, int history) {
  for (int i = 0; i < history; ++i) {
    auto s = w.open();
    w.commit(s, "history-" + std::to_string(i));
    w.must(w.publish_args(s), s.worktree);
  }
}

// One round: each command once, timed beside the pair; `counting` runs it under strace instead.
void round(const World& w, Measured& m, bool counting, int serial) {
  auto timed = [&](Row& row, const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& pair_in,
                   Ran* out) {
    if (counting) {
      row.count = w.counted(argv, cwd, out);
      return;
    }
    row.pair.push_back(pair_seconds(w, pair_in));
    auto start = std::chrono::steady_clock::now();
    Ran r = run(argv, cwd, w.env);
    row.seconds.push_back(seconds_since(start));
    if (r.code != 0) fail(w.label + ": " + argv[1], r);
    if (out) *out = r;
  };
  // session open from the warm slot the last publication gave back
  Ran opened;
  timed(m.open, w.open_args(false), w.root, w.work, &opened);
  World::Session s = w.opened(opened);
  if (s.token.empty()) fail(w.label + ": session open answered no token", opened);
  w.commit(s, "work-" + std::to_string(serial) + (counting ? "-counted" : ""));
  timed(m.publish, w.publish_args(s), s.worktree, s.worktree, nullptr);
  timed(m.status_landed, {w.korvel, "status", s.token}, s.worktree, s.worktree, nullptr);
  // open work in a run clone, one commit ahead of its base
  World::Session r = w.open(true);
  w.commit(r, "open-" + std::to_string(serial) + (counting ? "-counted" : ""));
  timed(m.status_open, {w.korvel, "status", r.token}, r.worktree, r.worktree, nullptr);
  w.close(r);
}

void print_list(const std::string& what, const Count& c) {
  std::printf("\n%s: %zu processes, %zu git command lines of korvel's own\n", what.c_str(), c.processes,
              c.questions.size());
  std::map<std::string, int> times;
  for (const auto& q : c.questions) ++times[q];
  for (const auto& q : c.questions) {
    if (times[q] == 0) continue;
    std::printf("  %2dx %s\n", times[q], q.c_str());
    times[q] = 0;
  }
}


// ---- the host's side: a change-open publication over the gh double

// A registered checkout of github.com/o/n whose origin address git reaches as a local bare
// repository, the gh double (the tests' stand-in for gh, build/tests/tools/gh_double) as the host,
// and a change-open policy. Each command's gh calls are read from the double's log.
struct HostedBench : Scratch {
  std::string gh;
  fs::path state, log;

  HostedBench(std::string binary, std::string gh_double)
      : Scratch("with the gh double", std::move(binary), "gh-"), gh(std::move(gh_double)) {
    state = root / "gh-state.json";
    log = root / "gh-calls.log";
    const std::string url = "https://github.com/o/n.git";
    write(state, "{\"user\": \"octocat\", \"repos\": {\"o/n\": {\"full_name\": \"o/n\", \"visibility\": \"public\", "
                 "\"private\": false}}, \"hosted\": {\"o/n\": {\"origin\": \"" + origin.string() +
                 "\", \"pulls\": []}}, \"script\": []}\n");
    env.insert({{"KORVEL_GH", gh},
                {"KORVEL_GH_DOUBLE_STATE", state.string()},
                {"KORVEL_GH_DOUBLE_LOG", log.string()},
                {"KORVEL_CHECKS_TIMEOUT_SECONDS", "5"},
                {"KORVEL_CHECKS_POLL_SECONDS", "1"},
                {"KORVEL_DRAFT_CHECKS_GRACE_SECONDS", "1"}});
    lay_origin();
    must({git, "remote", "set-head", "origin", "main"}, work);
    // Registered under its GitHub address; only then does git learn where that address leads.
    must({git, "remote", "set-url", "origin", url}, work);
    must({korvel, "register", work.string()}, root);
    write(user / ".gitconfig", std::string(kIdentity) + "[url \"" + origin.string() + "\"]\n\tinsteadOf = " + url + "\n");
    apply_rules("version: 4\ndefault: {publication: change-open, approvals: none, drafts: {disabled: true}}\nrules: []\n");
  }
};

struct HostRow {
  std::string what;
  std::vector<double> seconds;
  std::size_t calls = 0, repeated = 0;
  std::vector<std::string> lines;
};

// Each of the commands once a round on a fresh session: publish, status, change show, standings.
void host_rounds(const HostedBench& w, int runs, std::vector<HostRow>& rows) {
  rows.assign(4, HostRow{});
  rows[0].what = "publish, change-open";
  rows[1].what = "status of the session";
  rows[2].what = "change show";
  rows[3].what = "change standings";
  for (int k = 1; k <= runs; ++k) {
    Ran opened = w.must({w.korvel, "session", "open", "work"}, w.root);
    const std::string token = json_field(opened.out, "token");
    const fs::path worktree = json_field(opened.out, "worktree");
    write(worktree / ("gh-" + std::to_string(k) + ".txt"), "x\n");
    w.must({w.git, "add", "-A"}, worktree);
    w.must({w.git, "commit", "-q", "-m", "feat: gh " + std::to_string(k)}, worktree);
    const std::vector<std::vector<std::string>> commands = {
        {w.korvel, "publish", token},
        {w.korvel, "status", token, "--json"},
        {w.korvel, "change", "show", token, "--json"},
        {w.korvel, "change", "standings", "github.com/o/n", "--root", "main", "--change",
         "https://github.com/o/n/pull/" + std::to_string(k), "--json"}};
    for (std::size_t i = 0; i < commands.size(); ++i) {
      std::error_code ec;
      fs::remove(w.log, ec);
      auto start = std::chrono::steady_clock::now();
      w.must(commands[i], worktree);
      rows[i].seconds.push_back(seconds_since(start));
      std::istringstream lines(slurp(w.log));
      std::map<std::string, int> seen;
      std::vector<std::string> these;
      std::size_t repeated = 0;
      for (std::string line; std::getline(lines, line);) {
        if (seen[line]++ > 0) ++repeated;
        these.push_back(line);
      }
      rows[i].calls = these.size();
      rows[i].repeated = repeated;
      rows[i].lines = std::move(these);
    }
    w.must({w.korvel, "session", "close", token}, w.root);
  }
}

}  // namespace

int main() {
  const char* runs_text = std::getenv("KORVEL_BENCH_RUNS");
  const char* history_text = std::getenv("KORVEL_BENCH_HISTORY");
  const int runs = std::max(0, runs_text ? std::atoi(runs_text) : 11);
  const int history = std::max(0, history_text ? std::atoi(history_text) : 2);
  const bool list = std::getenv("KORVEL_BENCH_LIST") != nullptr;
  const bool traced = on_path("strace").has_value();
  // As on a user's machine: no GIT_ variable steers git.
  std::vector<std::string> steering;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, 4) == "GIT_") steering.emplace_back(std::string(*e).substr(0, std::string(*e).find('=')));
  for (const auto& name : steering) unsetenv(name.c_str());

  std::vector<std::unique_ptr<World>> worlds;
  worlds.push_back(std::make_unique<World>("this build", KORVEL_BINARY));
  if (const char* vs = std::getenv("KORVEL_BENCH_VS"); vs && *vs) worlds.push_back(std::make_unique<World>("vs", vs));
  std::vector<Measured> measured(worlds.size());
  for (const auto& w : worlds) prepare(*w, history);
  if (traced)
    for (std::size_t i = 0; i < worlds.size(); ++i) round(*worlds[i], measured[i], true, 0);
  // The worlds take turns, so that the machine's drift falls on each alike.
  for (int k = 1; k <= runs; ++k)
    for (std::size_t i = 0; i < worlds.size(); ++i) round(*worlds[i], measured[i], false, k);

  std::printf("%d timed runs each, medians; the pair is `git status` + `git log -1` in the same worktree, timed "
              "just before each run%s\n\n",
              runs, traced ? "" : "; strace is missing, so no processes are counted");
  std::printf("| build | command | processes | git commands (repeated) | wall | pair | ratio to the pair |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    Measured& m = measured[i];
    for (Row* row : {&m.status_landed, &m.status_open, &m.open, &m.publish}) {
      const char* what = row == &m.status_landed ? "status, the work just landed"
                         : row == &m.status_open ? "status, open work in a run clone"
                         : row == &m.open        ? "session open, warm slot"
                                                 : "publish, local-direct";
      row->what = what;
      double t = median(row->seconds), p = median(row->pair);
      std::printf("| %s | %s | %zu | %zu (%zu) | %.0f ms | %.0f ms | %.1fx |\n", worlds[i]->label.c_str(), what,
                  row->count.processes, row->count.questions.size(), row->count.repeated, t * 1000, p * 1000,
                  p > 0 ? t / p : 0.0);
    }
  }
  if (list)
    for (std::size_t i = 0; i < worlds.size(); ++i)
      for (Row* row : {&measured[i].status_landed, &measured[i].status_open, &measured[i].open, &measured[i].publish})
        print_list(worlds[i]->label + ", " + row->what, row->count);

  // The gh calls of each command, with the gh double beside the build (KORVEL_BENCH_GH names another).
  const char* gh_text = std::getenv("KORVEL_BENCH_GH");
  const std::string gh = gh_text && *gh_text ? std::string(gh_text)
                                             : (fs::path(KORVEL_BINARY).parent_path() / "tests" / "tools" / "gh_double").string();
  if (!fs::exists(gh)) {
    std::printf("\nno gh double at %s, so no gh calls are counted (build the tests, or set KORVEL_BENCH_GH)\n", gh.c_str());
    return 0;
  }
  std::vector<std::pair<std::string, std::string>> builds = {{"this build", KORVEL_BINARY}};
  if (const char* vs = std::getenv("KORVEL_BENCH_VS"); vs && *vs) builds.emplace_back("vs", vs);
  std::printf("\nWith the gh double as the host, change-open, %d runs each on a fresh session, medians\n\n", runs);
  std::printf("| build | command | gh calls | asked again | wall |\n|---|---|---|---|---|\n");
  std::vector<std::vector<HostRow>> hosted(builds.size());
  for (std::size_t i = 0; i < builds.size(); ++i) {
    HostedBench w(builds[i].second, gh);
    host_rounds(w, std::max(1, runs), hosted[i]);
    for (const auto& row : hosted[i])
      std::printf("| %s | %s | %zu | %zu | %.0f ms |\n", builds[i].first.c_str(), row.what.c_str(), row.calls,
                  row.repeated, median(row.seconds) * 1000);
  }
  if (list)
    for (std::size_t i = 0; i < builds.size(); ++i)
      for (const auto& row : hosted[i]) {
        std::printf("\n%s, %s: %zu gh calls\n", builds[i].first.c_str(), row.what.c_str(), row.calls);
        for (const auto& line : row.lines) std::printf("  %s\n", line.c_str());
      }
  return 0;
}
