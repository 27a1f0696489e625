#include "support/gh_double.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/gh.hpp"

namespace korvel::test_support {

using records::Value;

GhDouble::GhDouble()
    : dir_("korvel-gh"),
      program_(std::filesystem::path(KORVEL_TEST_TOOLS_DIR) / "gh_double"),
      state_file_(dir_ / "state.json"),
      log_file_(dir_ / "calls.log"),
      state_(Value::object()) {
  // The setters use find("repos") and find("script") without a null check, so both keys must be
  // there from the start.
  state_.set("repos", Value::object());
  state_.set("script", Value::array());
  save();
  for (const auto& [name, value] : env()) {
    const char* old = std::getenv(name.c_str());
    // nullopt records a variable that was not set, so the destructor unsets it again rather than
    // leaving it empty.
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv(name.c_str(), value->c_str(), 1);
  }
}

GhDouble::~GhDouble() {
  for (const auto& [name, value] : saved_env_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void GhDouble::save() const {
  // Each change to the host's state is a new world: this process answers nothing from before it.
  host::forget_kept_answers();
  saved_text_ = records::to_pretty(state_);
  write_file(state_file_, saved_text_);
}

void GhDouble::set_repo(const std::string& slug, Value repo) {
  reload();
  state_.find("repos")->set(slug, std::move(repo));
  save();
}

void GhDouble::set_repo_visibility(const std::string& slug, const std::string& visibility) {
  Value repo = Value::object();
  repo.set("full_name", Value(slug));
  repo.set("visibility", Value(visibility));
  // Anything but public counts as private: internal gives true.
  repo.set("private", Value(visibility != "public"));
  set_repo(slug, std::move(repo));
}

void GhDouble::remove_repo(const std::string& slug) {
  reload();
  state_.find("repos")->take(slug);
  save();
}

void GhDouble::script(std::vector<std::string> args, int exit, std::string out, std::string err, double hang_seconds,
                      bool prefix) {
  reload();
  Value entry = Value::object();
  Value list = Value::array();
  for (auto& a : args) list.push(Value(std::move(a)));
  entry.set("args", std::move(list));
  entry.set("exit", Value(exit));
  entry.set("stdout", Value(std::move(out)));
  entry.set("stderr", Value(std::move(err)));
  if (hang_seconds > 0) entry.set("hang_seconds", Value(hang_seconds));
  if (prefix) entry.set("prefix", Value(true));
  state_.find("script")->push(std::move(entry));
  save();
}

void GhDouble::clear_scripts() {
  reload();
  state_.set("script", Value::array());
  save();
}

Value& GhDouble::hosted(const std::string& slug) {
  reload();
  Value& all = state_.find("hosted") ? *state_.find("hosted") : state_.set("hosted", Value::object());
  if (!all.find(slug)) all.set(slug, Value::object());
  // The reference points into state_, and a later reload that takes in a changed file replaces
  // what it refers to: change, then save, before another call that reloads.
  return *all.find(slug);
}

void GhDouble::set(const std::string& key, Value value) {
  reload();
  state_.set(key, std::move(value));
  save();
}

// Only what the double wrote since is taken: changes not saved yet are kept otherwise.
void GhDouble::reload() {
  if (!std::filesystem::exists(state_file_)) return;
  std::string text = read_file(state_file_);
  if (text == saved_text_) return;
  saved_text_ = text;
  auto parsed = records::parse_json(text);
  // Text that does not parse leaves state_ as it was, so after break_state the next setter writes
  // a valid file again.
  if (parsed) state_ = std::move(parsed).value();
}

Value GhDouble::pull(const std::string& slug, std::uint64_t number) {
  reload();
  const Value* all = state_.find("hosted");
  const Value* repo = all ? all->find(slug) : nullptr;
  const Value* pulls = repo ? repo->find("pulls") : nullptr;
  // A slug without hosted data or pulls gives null, as does an unknown number.
  if (pulls && pulls->is_array())
    for (const Value& p : pulls->as_array())
      if (const Value* n = p.find("number"); n && n->is_uint() && n->as_uint() == number) return p;
  return Value(nullptr);
}

void GhDouble::break_state() { write_file(state_file_, "{ not json"); }

std::vector<std::vector<std::string>> GhDouble::calls() const {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(log_file_);
  for (std::string line; std::getline(in, line);) {
    auto parsed = records::parse_json(line);
    // A line that is not a JSON array is skipped, and without a log the list is empty.
    if (!parsed || !parsed->is_array()) continue;
    std::vector<std::string> args;
    for (const Value& v : parsed->as_array())
      if (v.is_string()) args.push_back(v.as_string());
    out.push_back(std::move(args));
  }
  return out;
}

// Removing a log that does not exist yet is no error.
void GhDouble::clear_calls() { std::filesystem::remove(log_file_); }

std::map<std::string, std::optional<std::string>> GhDouble::env() const {
  return {{"KORVEL_GH", program_.string()},
          {"KORVEL_GH_DOUBLE_STATE", state_file_.string()},
          {"KORVEL_GH_DOUBLE_LOG", log_file_.string()}};
}

}  // namespace korvel::test_support
