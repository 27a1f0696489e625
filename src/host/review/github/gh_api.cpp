/*
 * Carries GraphQL requests to GitHub through a gh runner passed in by the caller, and supplies the
 * helpers that pick values out of the JSON answers. run_graphql stores the document in a scratch
 * directory whose guard outlives the gh call, so the file exists for as long as gh needs it. The
 * lookups report absence as a null pointer rather than an error, and the cost helpers clamp to 32
 * bits instead of wrapping.
 */
#include "host/review/github/gh_api.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <unistd.h>

#include "platform/scratch_dir.hpp"
#include "text/quote.hpp"
#include "text/text.hpp"

namespace korvel::host::review::github {
namespace fs = std::filesystem;
namespace {

// A private scratch directory, removed with everything in it when the guard goes.
struct ScratchDir {
  fs::path path;
  ~ScratchDir() {
    if (path.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path, ignored);
  }
};

}  // namespace

Result<Value> run_graphql(const GhJson& gh, std::string_view document, const std::vector<std::string>& variable_words) {
  ScratchDir scratch;
  const char* base = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both fall back to /tmp.
  const fs::path parent = base && *base ? base : "/tmp";
  // Named after this process, so that the next query removes one a killed korvel left.
  platform::MadeScratchDir made = platform::make_owned_scratch_dir(parent, "korvel-graphql");
  if (made.path.empty()) {
    return Error::InvalidInput(fmt::format("cannot create a scratch directory for a GitHub query under {}: {}",
                                           text::quoted(parent.string()), error::os_error_text(made.error)));
  }
  scratch.path = made.path;
  const fs::path file = scratch.path / "query.graphql";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(document.data(), static_cast<std::streamsize>(document.size()));
    // Closing flushes what is still buffered, so it must precede the check: a full disk then shows
    // as an error here instead of a truncated query reaching gh.
    out.close();
    if (!out) {
      return Error::InvalidInput(fmt::format("cannot write {}: the GitHub query could not be stored", text::quoted(file.string())));
    }
  }
  std::vector<std::string> words = {"api", "graphql", "-F", "query=@" + file.string()};
  words.insert(words.end(), variable_words.begin(), variable_words.end());
  return gh(words);
}

Result<Slug> split_slug(std::string_view slug) {
  const auto slash = slug.find('/');
  if (slash == std::string_view::npos) {
    return Error::InvalidInput(fmt::format("{} does not name one repository", text::quoted(slug)));
  }
  // Later slashes stay in the name: a/b/c gives owner a and name b/c.
  return Slug{std::string(slug.substr(0, slash)), std::string(slug.substr(slash + 1))};
}

// The result points into v and lives no longer than it; an empty path gives v itself.
const Value* at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* cur = &v;
  for (std::string_view key : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->find(key);
    if (!cur) return nullptr;
  }
  return cur;
}

const std::string* text_at(const Value& v, std::initializer_list<std::string_view> path) {
  const Value* found = at(v, path);
  return found && found->is_string() ? &found->as_string() : nullptr;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
  constexpr std::uint64_t cap = std::numeric_limits<std::uint32_t>::max();
  // With b clamped first, both terms fit 32 bits and the 64-bit sum cannot wrap.
  const std::uint64_t sum = static_cast<std::uint64_t>(a) + (b > cap ? cap : b);
  return static_cast<std::uint32_t>(sum > cap ? cap : sum);
}

std::optional<std::uint32_t> cost_of(const Value* v) {
  if (!v || !v->is_uint()) return std::nullopt;
  constexpr records::u128 cap = std::numeric_limits<std::uint32_t>::max();
  // Compared before narrowing, because a cast alone would turn 4294967296 into 0.
  return static_cast<std::uint32_t>(v->as_uint() > cap ? cap : v->as_uint());
}

}  // namespace korvel::host::review::github
