#pragma once
// The per-thread store-description memo and the persistent cache of answers to read-only git
// questions that name their objects by full id (home directory: cache/recoverable/v1). Nothing
// here reports an error: every failure is an uncacheable question, a miss or a file left unwritten.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "native_objects/read_scope.hpp"

namespace korvel::recovery_cache {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using native_objects::GitAnswer;

struct StoreRecord {
  std::filesystem::path store;
  std::string generation;                             // 64 lower-case hex digits
  std::shared_ptr<const std::set<std::string>> held;  // the names the store holds now
};

struct StoreDescription {
  std::string text;
  std::vector<StoreRecord> records;
};

// Forgets every per-thread cache of native and cached answers (not the git read cache).
void clear_thread_caches();
// The store description of (path, kind, extra store); the first question about a key describes
// the repository when it can (native scope open, layout readable) and keeps the outcome.
std::optional<StoreDescription> memo_lookup(const std::filesystem::path& path, std::uint8_t kind,
                                            const std::optional<std::filesystem::path>& extra_store);
// The read scope's native flag.
bool native_answers_allowed();

// ---- Records ----
struct Answer {
  enum class Kind : std::uint8_t { Success, Different, Conflict } kind;
  std::string out;  // Success and Conflict
  friend bool operator==(const Answer&, const Answer&) = default;
};
struct Generation {
  std::filesystem::path store;
  std::string generation;
  friend bool operator==(const Generation&, const Generation&) = default;
};
struct Entry {
  std::uint32_t version = 6;
  std::string key;
  Answer answer;
  std::vector<Generation> stores;
  std::string checksum;
  friend bool operator==(const Entry&, const Entry&) = default;
};
struct Listing {
  std::uint32_t version = 6;
  std::filesystem::path store;
  std::string generation;
  std::vector<std::string> held;
  friend bool operator==(const Listing&, const Listing&) = default;
};
// Compact JSON; none when a path is not valid UTF-8.
std::optional<std::string> encode_answer(const Answer& a);
std::optional<std::string> encode_entry(const Entry& e);
std::optional<std::string> encode_listing(const Listing& l);
std::optional<Entry> decode_entry(std::string_view text);
std::optional<Listing> decode_listing(std::string_view text);
std::optional<std::string> entry_checksum(const std::string& digest, const Answer& answer,
                                          const std::vector<Generation>& stores);
// SHA-256 of every name followed by "\n", in the given order.
std::string generation_of(const std::vector<std::string>& held);

// ---- The cache ----
enum class ExitReading : std::uint8_t { OnlySuccess, SuccessOrDifferent, SuccessOrConflict };

struct GitAnswerPlan {
  std::filesystem::path entry_path;
  std::string digest;
  std::filesystem::path directory;
  std::vector<std::string> object_ids;
  std::vector<StoreRecord> stores;
  std::optional<std::filesystem::path> scratch_store;
  std::size_t id_length = 0;
  ExitReading exit_reading = ExitReading::OnlySuccess;
};

std::optional<GitAnswerPlan> plan_git_answer(const std::vector<std::string>& args,
                                             const std::optional<std::filesystem::path>& dir, const EnvPairs& env);
// A question answered in process that has no git command line of its own, about objects named
// by full id alone: `words` name it and what it asks (the first word starts with "korvel:", so
// it never meets a git command's key). Kept, and checked on lookup, as a git answer about those
// objects is. None where such an answer would not be kept.
std::optional<GitAnswerPlan> plan_id_answer(const std::vector<std::string>& words,
                                            const std::vector<std::string>& object_ids,
                                            const std::filesystem::path& dir, const EnvPairs& env);
std::optional<GitAnswer> lookup(const GitAnswerPlan& plan);
void store(const GitAnswerPlan& plan, const GitAnswer& output);

std::uint8_t question_kind(const std::vector<std::string>& args);
std::optional<std::string> cache_key_json(std::uint32_t version, const std::string& text,
                                          const std::filesystem::path& dir, const std::vector<std::string>& words,
                                          const EnvPairs& env);
bool first_line_is_object_id(std::size_t id_length, std::string_view output);
std::optional<std::filesystem::path> listing_path(const std::filesystem::path& entry_path,
                                                  const std::filesystem::path& store);
std::optional<Listing> read_listing(const std::filesystem::path& entry_path, const std::filesystem::path& store);
bool objects_intact(const GitAnswerPlan& plan);
// Replaces `target` whole through a sibling temporary file, or leaves it as it was.
void write_through_temporary(const std::filesystem::path& target, const std::string& stem, const std::string& bytes);

}  // namespace korvel::recovery_cache
