// The replay driver of the fuzz targets, built with the program's own compiler: runs one target
// over every file of its seed corpus, then over a fixed number of inputs mutated from those seeds
// by a generator started from a fixed seed, so that a run's inputs are the same every time.
//
//   korvel_fuzz TARGET [--runs N] [--seed S] [--max-len BYTES] PATH...
//
// PATH is a seed file or a directory of them. A target that crashes, aborts, or spends more than
// ten seconds on one input ends the run; the input is written to crash-TARGET (or
// timeout-TARGET) in the current directory first, and `korvel_fuzz TARGET crash-TARGET` replays it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.hpp"
#include "scratch_home.hpp"

namespace korvel::fuzz {
namespace {

namespace fs = std::filesystem;

std::map<std::string, Target>& targets() {
  static std::map<std::string, Target> all;
  return all;
}

// What the signal handlers write out: the input being run, and where.
struct Current {
  const char* data = nullptr;
  std::size_t size = 0;
  char crash_file[256] = {};
  char timeout_file[256] = {};
};
Current g_current;

void write_input(const char* file, const char* what) {
  int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < g_current.size) {
      ssize_t n = ::write(fd, g_current.data + done, g_current.size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  const char* parts[] = {"fuzz: the input that ", what, " is in ", file, "\n"};
  for (const char* p : parts) {
    ssize_t ignored = ::write(report_fd, p, std::strlen(p));
    (void)ignored;
  }
}

void on_crash(int signal) {
  write_input(g_current.crash_file, "crashed");
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

void on_alarm(int) {
  write_input(g_current.timeout_file, "ran past ten seconds");
  ::_exit(3);
}

// Words met in the seeds and tokens that readers of JSON, of git's answers and of reference files
// take apart: inserted whole, they reach deeper than random bytes.
std::vector<std::string> dictionary(const std::vector<std::string>& seeds) {
  std::set<std::string> words = {
      "\"",    "\\",     "{",        "}",       "[",        "]",        ":",       ",",
      "null",  "true",   "false",    "0",       "-1",       "-0",       "1e400",   "0.5",
      "\\u0000", "\\ud800", "\\udfff", "\\\"",  "\n",       "\r\n",     "\t",      " ",
      "\x00",  "\xff",   "\xc3\x28", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xef\xbb\xbf", "\x1e", "\x1f",
      "18446744073709551615", "18446744073709551616", "9223372036854775807", "-9223372036854775809",
      "4294967296", "refs/heads/", "refs/remotes/origin/", "ref: ", "^{}", "..", "/", "@{", "~1", "^", "#",
      "HEAD", "0000000000000000000000000000000000000000", "2026-01-01T00:00:00.000Z", "s-0123456789ab",
  };
  for (const std::string& seed : seeds) {
    std::size_t i = 0;
    while (i < seed.size() && words.size() < 4096) {
      auto word_char = [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == '/'; };
      if (!word_char(static_cast<unsigned char>(seed[i]))) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < seed.size() && word_char(static_cast<unsigned char>(seed[j]))) ++j;
      if (j - i >= 2 && j - i <= 64) words.insert(seed.substr(i, j - i));
      i = j;
    }
  }
  return {words.begin(), words.end()};
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::string>& seeds, std::size_t max_len)
      : rng_(seed), seeds_(seeds), words_(dictionary(seeds)), max_len_(max_len) {}

  std::string next() {
    std::string s = seeds_[pick(seeds_.size())];
    const std::size_t steps = 1 + pick(pick(2) == 0 ? 2 : 8);
    for (std::size_t i = 0; i < steps; ++i) step(s);
    if (s.size() > max_len_) s.resize(max_len_);
    return s;
  }

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }
  std::size_t at(const std::string& s) { return pick(s.size() + 1); }

  void step(std::string& s) {
    switch (pick(10)) {
      case 0:  // a bit flipped
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
        break;
      case 1:  // a byte set
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 2:  // a dictionary word in
        s.insert(at(s), words_[pick(words_.size())]);
        break;
      case 3:  // a dictionary word over what stood there
        if (!s.empty()) {
          const std::string& w = words_[pick(words_.size())];
          const std::size_t p = pick(s.size());
          s.replace(p, std::min(w.size(), s.size() - p), w);
        }
        break;
      case 4: {  // a range out
        if (s.empty()) break;
        const std::size_t p = pick(s.size());
        s.erase(p, 1 + pick(std::min<std::size_t>(s.size() - p, 64)));
        break;
      }
      case 5: {  // a range repeated
        if (s.empty()) break;
        const std::size_t p = pick(s.size());
        const std::string part = s.substr(p, 1 + pick(std::min<std::size_t>(s.size() - p, 64)));
        const std::size_t times = 1 + pick(pick(4) == 0 ? 256 : 4);
        std::string run;
        for (std::size_t i = 0; i < times && run.size() < max_len_; ++i) run += part;
        s.insert(at(s), run);
        break;
      }
      case 6: {  // spliced with another seed
        const std::string& other = seeds_[pick(seeds_.size())];
        s = s.substr(0, at(s)) + other.substr(pick(other.size() + 1));
        break;
      }
      case 7:  // cut short
        s.resize(at(s));
        break;
      case 8: {  // a number changed
        std::size_t p = pick(s.size() + 1);
        while (p < s.size() && !std::isdigit(static_cast<unsigned char>(s[p]))) ++p;
        if (p >= s.size()) break;
        std::size_t e = p;
        while (e < s.size() && std::isdigit(static_cast<unsigned char>(s[e]))) ++e;
        static const char* numbers[] = {"0", "1", "7", "255", "256", "65535", "4294967295", "4294967296",
                                        "18446744073709551615", "18446744073709551616", "99999999999999999999999"};
        s.replace(p, e - p, numbers[pick(std::size(numbers))]);
        break;
      }
      default:  // a byte in
        s.insert(at(s), 1, static_cast<char>(pick(256)));
        break;
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& seeds_;
  std::vector<std::string> words_;
  std::size_t max_len_;
};

bool read_whole(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

int usage(const char* why) {
  std::fprintf(stderr, "korvel_fuzz: %s\nusage: korvel_fuzz TARGET [--runs N] [--seed S] [--max-len BYTES] PATH...\n",
               why);
  std::fprintf(stderr, "targets:");
  for (const auto& [name, target] : targets()) std::fprintf(stderr, " %s", name.c_str());
  std::fprintf(stderr, "\n");
  return 2;
}

bool read_number(const char* text, std::uint64_t& out) {
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, out);
  return ec == std::errc() && ptr == end;
}

void run_one(Target target, const std::string& input) {
  g_current.data = input.data();
  g_current.size = input.size();
  ::alarm(10);
  target(input);
  ::alarm(0);
}

}  // namespace

bool add_target(const char* name, Target target) {
  targets()[name] = target;
  return true;
}

}  // namespace korvel::fuzz

int main(int argc, char** argv) {
  using namespace korvel::fuzz;
  if (argc < 2) return usage("no target named");
  const std::string name = argv[1];
  auto found = targets().find(name);
  if (found == targets().end()) return usage(("no target " + name).c_str());
  std::uint64_t runs = 0, seed = 1, max_len = 65536;
  std::vector<fs::path> paths;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::uint64_t* number = arg == "--runs" ? &runs : arg == "--seed" ? &seed : arg == "--max-len" ? &max_len : nullptr;
    if (number) {
      if (i + 1 >= argc || !read_number(argv[i + 1], *number)) return usage(("a number must follow " + std::string(arg)).c_str());
      ++i;
    } else {
      paths.emplace_back(argv[i]);
    }
  }
  std::vector<fs::path> files;
  for (const fs::path& p : paths) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      for (const auto& e : fs::recursive_directory_iterator(p, ec))
        if (e.is_regular_file()) files.push_back(e.path());
    } else if (fs::is_regular_file(p, ec)) {
      files.push_back(p);
    } else {
      return usage(("no seed file or directory " + p.string()).c_str());
    }
  }
  std::sort(files.begin(), files.end());
  // A target with nothing to run has not been fuzzed: that fails, it does not pass.
  if (files.empty()) return usage(("no seed inputs for " + name).c_str());
  std::vector<std::string> seeds;
  for (const fs::path& f : files) {
    std::string text;
    if (!read_whole(f, text)) return usage(("cannot read " + f.string()).c_str());
    seeds.push_back(std::move(text));
  }

  // Every target that reads the home reads this one, never the user's own.
  (void)scratch_home();
  std::snprintf(g_current.crash_file, sizeof g_current.crash_file, "crash-%s", name.c_str());
  std::snprintf(g_current.timeout_file, sizeof g_current.timeout_file, "timeout-%s", name.c_str());
  for (int s : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(s, on_crash);
  ::signal(SIGALRM, on_alarm);

  // What the readers warn of (a torn record healed, a file passed over) would fill the log; it
  // goes nowhere, and only the driver's own words and a broken promise are told.
  report_fd = ::dup(2);
  if (int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC); report_fd >= 0 && quiet >= 0) {
    ::dup2(quiet, 2);
    ::close(quiet);
  }
  for (const std::string& input : seeds) run_one(found->second, input);
  Mutator mutator(seed, seeds, static_cast<std::size_t>(max_len));
  for (std::uint64_t i = 0; i < runs; ++i) run_one(found->second, mutator.next());
  std::printf("fuzz %s: %zu seed inputs and %llu mutated ones ran clean (seed %llu)\n", name.c_str(), seeds.size(),
              static_cast<unsigned long long>(runs), static_cast<unsigned long long>(seed));
  return 0;
}
