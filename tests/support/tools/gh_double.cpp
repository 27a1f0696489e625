// A stand-in for `gh` in tests. It reads a scripted host state from the JSON file
// named by KORVEL_GH_DOUBLE_STATE, appends its argument vector (one compact JSON
// array per line) to KORVEL_GH_DOUBLE_LOG, and answers the calls it knows.
//
// State:
//   {
//     "repos": {"owner/name": { ...the object `gh api repos/owner/name` prints... }},
//     "script": [ {"args": ["api", "repos/o/n"], "exit": 1, "stdout": "", "stderr": "...",
//                  "hang_seconds": 30} ]
//   }
// A "script" entry whose "args" equal the call (or are a prefix of it when
// "prefix": true) answers first, in order: it prints "stdout" and "stderr", sleeps
// "hang_seconds" when given, and exits with "exit" (0 when absent). Otherwise the
// first handler of the table below that accepts the call answers it. New calls are
// new rows of that table.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/json.hpp"

namespace {

using korvel::records::Value;
using Args = std::vector<std::string>;

struct Answer {
  int exit = 0;
  std::string out, err;
};

struct Handler {
  const char* name;
  std::function<bool(const Args&)> accepts;
  std::function<Answer(const Args&, const Value& state)> answer;
};

Answer not_found() {
  return {1, "{\"message\":\"Not Found\",\"documentation_url\":\"https://docs.github.com/rest\",\"status\":\"404\"}",
          "gh: Not Found (HTTP 404)\n"};
}

// gh api repos/{owner}/{name}
Answer api_repo(const Args& args, const Value& state) {
  std::string path = args[1].substr(6);
  const Value* repos = state.find("repos");
  const Value* repo = repos ? repos->find(path) : nullptr;
  if (!repo) return not_found();
  return {0, korvel::records::to_compact(*repo) + "\n", ""};
}

const std::vector<Handler>& handlers() {
  static const std::vector<Handler> table = {
      {"api repos/{owner}/{name}",
       [](const Args& a) {
         if (a.size() != 2 || a[0] != "api" || a[1].rfind("repos/", 0) != 0) return false;
         std::string rest = a[1].substr(6);
         std::size_t slash = rest.find('/');
         return slash != std::string::npos && slash > 0 && slash + 1 < rest.size() &&
                rest.find('/', slash + 1) == std::string::npos;
       },
       api_repo},
  };
  return table;
}

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool args_match(const Value& entry, const Args& args) {
  const Value* want = entry.find("args");
  if (!want || !want->is_array()) return false;
  const Value* prefix = entry.find("prefix");
  bool is_prefix = prefix && prefix->is_bool() && prefix->as_bool();
  const auto& list = want->as_array();
  if (list.size() > args.size() || (!is_prefix && list.size() != args.size())) return false;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i].is_string() || list[i].as_string() != args[i]) return false;
  return true;
}

std::string text_member(const Value& v, const char* key) {
  const Value* m = v.find(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  Args args(argv + 1, argv + argc);
  if (const char* log = std::getenv("KORVEL_GH_DOUBLE_LOG")) {
    Value line = Value::array();
    for (const auto& a : args) line.push(Value(a));
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << korvel::records::to_compact(line) << "\n";
  }
  Value state = Value::object();
  if (const char* file = std::getenv("KORVEL_GH_DOUBLE_STATE")) {
    auto parsed = korvel::records::parse_json(read_all(file));
    if (!parsed) {
      std::cerr << "gh double: the state file " << file << " is not JSON: " << parsed.error().display() << "\n";
      return 70;
    }
    state = std::move(parsed).value();
  }
  if (const Value* script = state.find("script"); script && script->is_array()) {
    for (const Value& entry : script->as_array()) {
      if (!args_match(entry, args)) continue;
      std::cout << text_member(entry, "stdout") << std::flush;
      std::cerr << text_member(entry, "stderr") << std::flush;
      if (const Value* hang = entry.find("hang_seconds"); hang && hang->is_number())
        std::this_thread::sleep_for(std::chrono::duration<double>(
            hang->is_float() ? hang->as_float() : static_cast<double>(hang->as_uint())));
      const Value* exit = entry.find("exit");
      return exit && exit->is_integer() ? static_cast<int>(exit->is_uint() ? exit->as_uint() : exit->as_int()) : 0;
    }
  }
  for (const Handler& h : handlers()) {
    if (!h.accepts(args)) continue;
    Answer a = h.answer(args, state);
    std::cout << a.out << std::flush;
    std::cerr << a.err << std::flush;
    return a.exit;
  }
  std::cerr << "gh double: no handler for this call:";
  for (const auto& a : args) std::cerr << " " << a;
  std::cerr << "\n";
  return 64;
}
