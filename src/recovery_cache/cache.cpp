/*
 * Keeps the output of read-only git commands on disk and gives it back while the objects it rests
 * on are still present and hash to their ids. A caller first makes a plan with plan_git_answer or
 * plan_id_answer, which fixes the digest, entry file, object ids and store generations. It then
 * passes that plan to lookup, and after a miss runs the command and passes the same plan to store.
 * No plan means the question is not cached. Three thread-local tables spare repeated work and are
 * emptied together by clear_verdicts_and_listings.
 */
#include <git2.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "native_objects/handles.hpp"
#include "native_objects/path_key.hpp"
#include "native_objects/question.hpp"
#include "native_objects/repositories.hpp"
#include "native_refs/native_refs.hpp"
#include "platform/own_file.hpp"
#include "platform/read_file.hpp"
#include "platform/system.hpp"
#include "native_refs/util.hpp"
#include "ids/ids.hpp"
#include "records/json.hpp"
#include "recovery_cache/internal.hpp"
#include "recovery_cache/recovery_cache.hpp"

namespace korvel::recovery_cache {
namespace fs = std::filesystem;
using native_objects::path_key;
using native_objects::ReadCacheScope;

namespace {
// Holds refusals as well as acceptances. A verdict compares an old listing with the names
// memo_lookup remembered, so it must be dropped whenever that memo is; forget_answers clears both.
thread_local std::unordered_map<std::string, bool> t_verdicts;     // store key \0 generation
// A key goes in before its listing is written, so a failed write is not tried again until the
// table is cleared.
thread_local std::unordered_set<std::string> t_listings_made_sure;  // store key \0 generation
thread_local std::unordered_set<std::string> t_objects_intact;      // directory \0 extra store \0 id

std::string store_gen_key(const fs::path& store, const std::string& gen) { return path_key(store) + '\0' + gen; }

// Matches whole words per command: log accepts "-n65", or "-n" and "1" as two words, but not
// "-n2". A word refused here, unless plan_git_answer recognises it in another form, leaves the
// question uncached. A new flag belongs here only if its output follows from what the key and the
// checks in lookup cover.
bool is_allowed_flag(const std::string& cmd, const std::string& w) {
  static const std::vector<std::string> rev_parse{"--verify"}, cat_file{"-e"},
      rev_list{"--count", "--first-parent", "--reverse", "--not", "--"},
      log{"--", "--format=%H%x00%B%x00%x1e", "--format=%H%x00%B%x00", "--format=%H%x00%B", "--format=%H", "--reverse",
          "--first-parent", "-n65", "--format=%H%x00%T", "-1", "--format=%ct", "--format=%B",
          "--format=%T%x00%P%x00%cI%x00%s", "--fixed-strings", "-n", "1"},
      diff{"--", "--no-renames", "-z", "--name-only", "--numstat", "--shortstat", "--quiet", "--no-ext-diff", "--no-textconv"},
      merge_base{"--is-ancestor"}, merge_tree{"--write-tree"};
  const std::vector<std::string>* list = nullptr;
  if (cmd == "rev-parse") list = &rev_parse;
  else if (cmd == "cat-file") list = &cat_file;
  else if (cmd == "rev-list") list = &rev_list;
  else if (cmd == "log") list = &log;
  else if (cmd == "diff") list = &diff;
  else if (cmd == "merge-base") list = &merge_base;
  else if (cmd == "merge-tree") list = &merge_tree;
  else return false;
  for (const auto& f : *list)
    if (f == w) return true;
  return false;
}

// Holds the same commands as the chain in is_allowed_flag; a new one has to be added to both, and
// question_kind and the exit readings in plan_git_answer need a decision for it too.
bool known_command(const std::string& cmd) {
  return cmd == "rev-parse" || cmd == "cat-file" || cmd == "rev-list" || cmd == "log" || cmd == "diff" ||
         cmd == "merge-base" || cmd == "merge-tree";
}

bool contains(const std::vector<std::string>& words, std::string_view w) {
  for (const auto& x : words)
    if (x == w) return true;
  return false;
}

// Reads each object and hashes its bytes and type again, so an object that is missing or whose
// content no longer matches its id fails the whole list. An empty list passes if the object
// database opens.
bool verify_objects(const std::vector<std::string>& ids, git_repository* repo) {
  if (repo == nullptr) return false;
  git_odb* raw = nullptr;
  if (git_repository_odb(&raw, repo) != 0) return false;
  native_objects::OdbPtr odb(raw);
  for (const auto& id : ids) {
    if (id.size() != 40) return false;  // libgit2 reads SHA-1 ids only
    git_oid oid;
    if (git_oid_fromstrp(&oid, id.c_str()) != 0) return false;
    git_odb_object* raw_obj = nullptr;
    if (git_odb_read(&raw_obj, odb.get(), &oid) != 0) return false;
    // Owned per round, so each object is released before the next one is read.
    native_objects::OdbObjectPtr obj(raw_obj);
    git_oid hashed;
    if (git_odb_hash(&hashed, git_odb_object_data(obj.get()), git_odb_object_size(obj.get()),
                     git_odb_object_type(obj.get())) != 0)
      return false;
    if (!git_oid_equal(&hashed, &oid)) return false;
  }
  return true;
}
}  // namespace

namespace internal {
void clear_verdicts_and_listings() {
  t_verdicts.clear();
  t_listings_made_sure.clear();
  t_objects_intact.clear();
}
}  // namespace internal

// Returns 0 when the answer can rest on the named ids alone and 1 when memo_lookup must also
// record the object stores. "diff --name-only" gives 0, but "diff --name-only --numstat" gives 1,
// because counting lines reads file contents. The number is also part of the memo key.
std::uint8_t question_kind(const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  if (args[0] == "merge-tree") return 1;
  if (args[0] == "diff") {
    bool names_only = contains(args, "--name-only") || contains(args, "--quiet");
    bool stats = contains(args, "--shortstat") || contains(args, "--numstat");
    return (names_only && !stats) ? 0 : 1;
  }
  return 0;
}

// Builds the text whose hash names the entry, for example
// [6,"objects-by-id","/r",["log","-1"],[]]. Quoting keeps word boundaries apart, so ["a","b"] and
// ["a b"] differ, and word order counts: the same flags in another order make another entry. A
// directory that is not valid UTF-8 gets no key.
std::optional<std::string> cache_key_json(std::uint32_t version, const std::string& text, const fs::path& dir,
                                          const std::vector<std::string>& words, const EnvPairs& env) {
  if (!records::valid_utf8(dir.native())) return std::nullopt;
  std::string out = "[" + std::to_string(version) + ",";
  internal::append_json_string(out, text);
  out.push_back(',');
  internal::append_json_string(out, dir.native());
  out += ",[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out.push_back(',');
    internal::append_json_string(out, words[i]);
  }
  out += "],[";
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('[');
    internal::append_json_string(out, env[i].first);
    out.push_back(',');
    internal::append_json_string(out, env[i].second);
    out.push_back(']');
  }
  out += "]]";
  return out;
}

bool first_line_is_object_id(std::size_t id_length, std::string_view output) {
  if (output.empty()) return false;
  std::string_view line = output.substr(0, output.find('\n'));
  // A carriage return is dropped only in front of a newline. With an id length of 40, the id
  // followed by "\r\n" passes, while the id followed by a lone "\r" is 41 characters long and
  // fails.
  if (output.find('\n') != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line.size() == id_length && native_objects::is_full_object_id(line);
}

// Listings sit beside the entry directory: an entry at v1/git/D.json leads to v1/stores/H.json,
// where H is the hash of the store path. The path therefore depends on the store and not on the
// entry, and all entries of one store share one listing.
std::optional<fs::path> listing_path(const fs::path& entry_path, const fs::path& store) {
  fs::path dir = entry_path.parent_path();
  // An entry directly under the root has "/" as its directory, which is its own parent, so there
  // is no sibling directory to use.
  if (dir.empty() || !dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
  // Store paths that are not valid Unicode are written with U+FFFD in their place.
  std::string text;
  const std::string& raw = store.native();
  if (records::valid_utf8(raw)) {
    text = raw;
  } else {
    // Tries the longest piece first, from four bytes down to one, and copies it if it is valid.
    // For the bytes a, FF, b the first round copies "a", the second finds nothing valid at FF and
    // writes U+FFFD for that one byte, and the third copies "b".
    for (std::size_t i = 0; i < raw.size();) {
      std::size_t n = 1;
      for (std::size_t len = 4; len >= 1; --len) {
        if (i + len <= raw.size() && records::valid_utf8(std::string_view(raw).substr(i, len))) {
          n = len;
          break;
        }
        n = 0;
      }
      if (n == 0) {
        text += "\xEF\xBF\xBD";
        ++i;
      } else {
        text += raw.substr(i, n);
        i += n;
      }
    }
  }
  return dir.parent_path() / "stores" / (internal::sha256_hex(text) + ".json");
}

// Accepts a listing only if it names this store and its held names hash to the generation it
// claims, so a damaged or edited file counts as absent. The hash depends on order, so the names
// must stay in the order they were written.
std::optional<Listing> read_listing(const fs::path& entry_path, const fs::path& store) {
  auto path = listing_path(entry_path, store);
  if (!path) return std::nullopt;
  platform::FileRead text = platform::read_file(*path, platform::file_kinds::kStateRecord);
  if (!text.ok() || !records::valid_utf8(text.text)) return std::nullopt;
  auto l = decode_listing(text.text);
  if (!l || l->version != 6 || !native_objects::same_path(l->store, store)) return std::nullopt;
  if (generation_of(l->held) != l->generation) return std::nullopt;
  return l;
}

bool objects_intact(const GitAnswerPlan& plan) {
  auto extra = native_refs::extra_object_store(plan.directory, plan.scratch_store);
  // An object found whole once is not read and hashed again within the scope: a report asks
  // about the same base tip and forks over and over.
  std::string prefix = path_key(plan.directory) + '\0' + (extra ? path_key(*extra) : std::string()) + '\0';
  // The prefix carries the directory and the extra store because an id found in one repository
  // says nothing about another.
  std::vector<std::string> unchecked;
  for (const auto& id : plan.object_ids)
    if (!t_objects_intact.count(prefix + id)) unchecked.push_back(id);
  if (unchecked.empty()) return true;
  git_repository* repo = nullptr;
  // The repository already open for the layout is reused only when no extra store is in play;
  // otherwise one is asked for that also takes the extra store into account.
  if (!extra && ReadCacheScope::native_open())
    if (const auto* layout = native_refs::layout(plan.directory)) repo = layout->repository;
  if (repo == nullptr) repo = native_objects::directory_repository({plan.directory, extra});
  // Only success is remembered. After a failure the objects are read again at the next question,
  // so one that has since arrived is found.
  const bool intact = verify_objects(unchecked, repo);
  // Forgotten when the native scope closes.
  if (intact && ReadCacheScope::native_open())
    for (const auto& id : unchecked) t_objects_intact.insert(prefix + id);
  return intact;
}

// Writes beside the target and renames, so a reader sees the old file or the complete new one,
// never half of it. Failures are not reported: the cache then simply lacks the file, and the
// command is run again.
void write_through_temporary(const fs::path& target, const std::string& stem, const std::string& bytes) {
  fs::path parent = target.parent_path();
  if (parent.empty()) return;
  fs::path tmp = parent / ("." + stem + "." + ids::unique_suffix() + ".tmp");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (!ec) {
    // A fresh name: whatever stands there already (a link above all) is not written through.
    platform::Fd out(platform::open_own_file(tmp, O_WRONLY | O_CREAT | O_EXCL, 0666));
    bool written = out.valid();
    for (std::size_t done = 0; written && done < bytes.size();) {
      // One call may write fewer bytes than asked, so the loop goes on from done. A call
      // interrupted by a signal is repeated, and a result of zero counts as failure, which keeps
      // the loop from running forever.
      ssize_t n = ::write(out.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) written = false;
      else done += static_cast<std::size_t>(n);
    }
    // release hands over the descriptor so that the wrapper does not close it a second time. A
    // failing close can be the first sign of a failed write, so it stops the rename.
    if (out.valid() && ::close(out.release()) != 0) written = false;
    if (written) fs::rename(tmp, target, ec);
  }
  fs::remove(tmp, ec);
}

// Accepts a command only if every word is understood: a listed flag, a full object id, or one of a
// few forms built on full ids. Branch names, HEAD and short ids are refused, since their meaning
// can change while the key stays the same.
std::optional<GitAnswerPlan> plan_git_answer(const std::vector<std::string>& args, const std::optional<fs::path>& dir,
                                             const EnvPairs& env) {
  if (ReadCacheScope::depth() == 0) return std::nullopt;
  GitAnswerPlan plan;
  // The one variable allowed is an extra object store, and it must be alone in the list. Any other
  // environment gives no plan, as it could change the output.
  if (env.size() == 1 && env[0].first == "GIT_ALTERNATE_OBJECT_DIRECTORIES" && native_objects::plain_store_path(env[0].second)) {
    plan.scratch_store = fs::path(env[0].second);
  } else if (!env.empty()) {
    return std::nullopt;
  }
  if (!dir || args.empty()) return std::nullopt;
  const std::string& cmd = args[0];
  if (!known_command(cmd)) return std::nullopt;
  bool has_dashdash = contains(args, "--");
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (is_allowed_flag(cmd, w)) continue;
    if (cmd == "log" && w.starts_with("--grep=")) continue;
    // A path counts only in its literal form and only if "--" is among the words.
    if (cmd == "diff" && w.starts_with(":(literal)") && has_dashdash) continue;
    std::string_view base = w;
    bool named = false;
    if (native_objects::is_full_object_id(w)) {
      named = true;
    } else if (auto caret = w.find('^'); caret != std::string::npos) {
      // Splits at the first caret, so "<id>^1^{commit}" keeps "^1^{commit}" as its tail and
      // records the id before it, not the parent. A leading caret, as in "^<id>", leaves an empty
      // id and is refused.
      std::string_view id = std::string_view(w).substr(0, caret);
      std::string_view tail = std::string_view(w).substr(caret);
      bool ok_tail = tail == "^{commit}" || (cmd == "rev-parse" && (tail == "^1^{commit}" || tail == "^{tree}"));
      if (ok_tail && native_objects::is_full_object_id(id)) {
        base = id;
        named = true;
      }
    }
    if (named) {
      plan.object_ids.emplace_back(base);
      plan.id_length = base.size();
      continue;
    }
    // "A..B" records both ends. In "A...B" the second part begins with a dot and is not a full id,
    // so the three-dot form is refused.
    if (auto dots = w.find(".."); dots != std::string::npos) {
      std::string a = w.substr(0, dots), b = w.substr(dots + 2);
      if (native_objects::is_full_object_id(a) && native_objects::is_full_object_id(b)) {
        plan.object_ids.push_back(a);
        plan.object_ids.push_back(b);
        continue;
      }
    }
    return std::nullopt;
  }
  // The other commands compare two points, and one "A..B" word supplies both.
  std::size_t need = (cmd == "rev-parse" || cmd == "cat-file" || cmd == "log") ? 1 : 2;
  if (plan.object_ids.size() < need) return std::nullopt;
  auto desc = memo_lookup(*dir, question_kind(args), plan.scratch_store);
  if (!desc) return std::nullopt;
  // The version 6 also stands in plan_id_answer, in the checks of lookup and read_listing, and in
  // entry_checksum. They have to change together, or entries will not be accepted.
  auto key = cache_key_json(6, desc->text, *dir, args, env);
  if (!key) return std::nullopt;
  plan.digest = internal::sha256_hex(*key);
  auto home = internal::home_dir();
  if (!home) return std::nullopt;
  plan.entry_path = *home / "cache/recoverable/v1/git" / (plan.digest + ".json");
  // Exit code 1 is an answer for some commands: a conflict for merge-tree, "no" for merge-base
  // --is-ancestor, and "there are differences" for diff --quiet. For the others it is a failure
  // and is not kept.
  if (cmd == "merge-tree") plan.exit_reading = ExitReading::SuccessOrConflict;
  else if (cmd == "merge-base") plan.exit_reading = ExitReading::SuccessOrDifferent;
  else if (cmd == "diff" && contains(args, "--quiet")) plan.exit_reading = ExitReading::SuccessOrDifferent;
  else plan.exit_reading = ExitReading::OnlySuccess;
  plan.directory = *dir;
  plan.stores = desc->records;
  return plan;
}

// Plans for answers the program computes itself. The "korvel:" start of the first word keeps their
// keys apart from git commands, since known_command accepts no such name. The plan carries no
// stores, so lookup relies on the object check alone.
std::optional<GitAnswerPlan> plan_id_answer(const std::vector<std::string>& words,
                                            const std::vector<std::string>& object_ids, const fs::path& dir,
                                            const EnvPairs& env) {
  if (ReadCacheScope::depth() == 0 || words.empty() || !words[0].starts_with("korvel:") || object_ids.empty())
    return std::nullopt;
  GitAnswerPlan plan;
  if (env.size() == 1 && env[0].first == "GIT_ALTERNATE_OBJECT_DIRECTORIES" && native_objects::plain_store_path(env[0].second)) {
    plan.scratch_store = fs::path(env[0].second);
  } else if (!env.empty()) {
    return std::nullopt;
  }
  for (const auto& id : object_ids) {
    if (!native_objects::is_full_object_id(id)) return std::nullopt;
    plan.id_length = id.size();
  }
  plan.object_ids = object_ids;
  auto desc = memo_lookup(dir, 0, plan.scratch_store);
  if (!desc || !desc->records.empty()) return std::nullopt;
  auto key = cache_key_json(6, desc->text, dir, words, env);
  if (!key) return std::nullopt;
  plan.digest = internal::sha256_hex(*key);
  auto home = internal::home_dir();
  if (!home) return std::nullopt;
  plan.entry_path = *home / "cache/recoverable/v1/git" / (plan.digest + ".json");
  plan.directory = dir;
  return plan;
}

// Treats every doubt as a miss. The file is checked first, then the stores, and the objects last,
// since that step may read and hash them.
std::optional<GitAnswer> lookup(const GitAnswerPlan& plan) {
  platform::FileRead text = platform::read_file(plan.entry_path, platform::file_kinds::kStateRecord);
  if (!text.ok() || !records::valid_utf8(text.text)) return std::nullopt;
  auto entry = decode_entry(text.text);
  if (!entry || entry->version != 6 || entry->key != plan.digest) return std::nullopt;
  auto sum = entry_checksum(entry->key, entry->answer, entry->stores);
  if (!sum || *sum != entry->checksum) return std::nullopt;
  if (entry->stores.size() != plan.stores.size()) return std::nullopt;
  for (std::size_t i = 0; i < plan.stores.size(); ++i) {
    const Generation& g = entry->stores[i];
    const StoreRecord& now = plan.stores[i];
    if (!native_objects::same_path(g.store, now.store)) return std::nullopt;
    // An equal generation means the same names are held. A different one is still fine if nothing
    // was lost: an entry made with pack a stays valid once pack b is added, but not after a repack
    // has removed a.
    if (g.generation == now.generation) continue;
    std::string vkey = store_gen_key(g.store, g.generation);
    bool verdict;
    if (auto it = t_verdicts.find(vkey); it != t_verdicts.end()) {
      verdict = it->second;
    } else {
      auto listing = read_listing(plan.entry_path, g.store);
      verdict = listing && listing->generation == g.generation;
      if (verdict)
        for (const auto& n : listing->held) verdict = verdict && now.held && now.held->count(n);
      t_verdicts.emplace(std::move(vkey), verdict);
    }
    if (!verdict) return std::nullopt;
  }
  if (!objects_intact(plan)) return std::nullopt;
  GitAnswer out;
  const Answer& a = entry->answer;
  switch (a.kind) {
    case Answer::Kind::Success:
      // The exit reading is checked again on the way out, and merge-tree output must begin with an
      // object id, just as store demands on the way in.
      if (plan.exit_reading == ExitReading::SuccessOrConflict && !first_line_is_object_id(plan.id_length, a.out))
        return std::nullopt;
      out.out = a.out;
      out.code = 0;
      return out;
    case Answer::Kind::Different:
      if (plan.exit_reading != ExitReading::SuccessOrDifferent) return std::nullopt;
      out.code = 1;
      return out;
    case Answer::Kind::Conflict:
      if (plan.exit_reading != ExitReading::SuccessOrConflict || !first_line_is_object_id(plan.id_length, a.out))
        return std::nullopt;
      out.out = a.out;
      out.code = 1;
      return out;
  }
  return std::nullopt;
}

// Keeps only clean outcomes: no error text, no read problems, and an exit code the plan's reading
// accepts. Exit code 1 from diff --quiet with any output is therefore dropped.
void store(const GitAnswerPlan& plan, const GitAnswer& output) {
  if (!output.err.empty() || !output.read_problems.empty()) return;
  std::optional<Answer> answer;
  if (output.code == 0) {
    if (plan.exit_reading != ExitReading::SuccessOrConflict || first_line_is_object_id(plan.id_length, output.out))
      answer = Answer{Answer::Kind::Success, output.out};
  } else if (output.code == 1) {
    if (plan.exit_reading == ExitReading::SuccessOrDifferent && output.out.empty())
      answer = Answer{Answer::Kind::Different, {}};
    else if (plan.exit_reading == ExitReading::SuccessOrConflict && first_line_is_object_id(plan.id_length, output.out))
      answer = Answer{Answer::Kind::Conflict, output.out};
  }
  if (!answer) return;
  if (!objects_intact(plan)) return;
  Entry entry;
  entry.key = plan.digest;
  entry.answer = *answer;
  // These generations date from the planning, so the plan has to be made before the command runs.
  for (const auto& r : plan.stores) entry.stores.push_back(Generation{r.store, r.generation});
  auto sum = entry_checksum(entry.key, entry.answer, entry.stores);
  if (!sum) return;  // a store path that is not valid Unicode: not cacheable
  entry.checksum = *sum;
  auto encoded = encode_entry(entry);
  if (!encoded) return;
  for (const auto& r : plan.stores) {
    if (!t_listings_made_sure.insert(store_gen_key(r.store, r.generation)).second) continue;
    // There is one listing file per store, so writing a new generation replaces the one that
    // entries of an older generation were compared with.
    auto current = read_listing(plan.entry_path, r.store);
    if (current && current->generation == r.generation) continue;
    Listing l;
    l.store = r.store;
    l.generation = r.generation;
    if (r.held) l.held.assign(r.held->begin(), r.held->end());
    auto bytes = encode_listing(l);
    auto path = listing_path(plan.entry_path, r.store);
    if (!bytes || !path) continue;
    write_through_temporary(*path, r.generation, *bytes);
  }
  // Written after the listings, so that a reader who finds the entry can normally find them too.
  // If a listing could not be written, the entry still answers while the generations are equal.
  write_through_temporary(plan.entry_path, plan.digest, *encoded);
}

}  // namespace korvel::recovery_cache
