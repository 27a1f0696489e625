#include "git/index.hpp"

#include <fmt/format.h>
#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <cctype>
#include <string_view>
#include <memory>

#include "git/git_text.hpp"
#include "git/refs.hpp"
#include "git/runner.hpp"
#include "git/worktrees.hpp"
#include "native_objects/handles.hpp"
#include "platform/mapped_file.hpp"
#include "utf8/utf8.hpp"

namespace korvel::git {

namespace fs = std::filesystem;

Result<bool> has_staged_changes(const std::filesystem::path& dir) {
  KORVEL_TRY_ASSIGN(GitOutput staged, run_git({"diff", "--cached", "--quiet"}, dir));
  if (staged.code == 0) return false;
  if (staged.code == 1) return true;
  return Error::InvalidInput(
      fmt::format("git diff --cached --quiet failed (exit {}): {}", staged.code, failure_detail(staged)));
}

namespace {

bool lies_under_any(std::string_view path, const std::vector<std::string>& under) {
  if (under.empty()) return true;
  return std::any_of(under.begin(), under.end(), [&](const std::string& u) {
    return path == u || (path.size() > u.size() && path.starts_with(u) && path[u.size()] == '/');
  });
}

// What the index recorded of a file when it last saw it match: enough for git's own test.
struct SeenFile {
  std::uint32_t mtime_seconds = 0, mtime_nanoseconds = 0, ino = 0, size = 0;
};

// One index entry under a mark, with the object id the index holds for it.
struct Marked {
  HiddenEdit edit;
  std::string id;  // lower-case hexadecimal
  std::optional<SeenFile> seen;
};

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::string hex_of(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

// The marked entries of an index file whose object ids are `hash` bytes long, or none when the
// file does not read whole that way. An index whose entries live elsewhere too (a split index) or
// that carries a required extension not known here is not read either: git answers for those.
std::optional<std::vector<Marked>> parse_index(std::span<const std::uint8_t> b, std::size_t hash,
                                               const std::vector<std::string>& under) {
  constexpr std::uint16_t kAssumeValid = 0x8000, kExtended = 0x4000, kSkipWorktree = 0x4000;
  if (b.size() < 12 + hash) return std::nullopt;
  const std::uint32_t version = be32(b.data() + 4);
  const std::uint32_t count = be32(b.data() + 8);
  const std::size_t end = b.size() - hash;  // the file's own checksum follows
  std::vector<Marked> out;
  std::string path;
  std::size_t pos = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t fixed = 40 + hash + 2;
    if (pos + fixed > end) return std::nullopt;
    const std::uint8_t* e = b.data() + pos;
    const std::uint16_t flags = be16(e + 40 + hash);
    std::size_t at = pos + fixed;
    std::uint16_t extended = 0;
    if (flags & kExtended) {
      if (version < 3 || at + 2 > end) return std::nullopt;
      extended = be16(b.data() + at);
      at += 2;
    }
    if (version == 4) {
      // The path is the previous one less a count of trailing bytes, then its own suffix.
      if (at >= end) return std::nullopt;
      std::uint64_t strip = b[at] & 127;
      while (b[at++] & 128) {
        if (at >= end || strip > (1ULL << 40)) return std::nullopt;
        strip = ((strip + 1) << 7) | (b[at] & 127);
      }
      if (strip > path.size()) return std::nullopt;
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(b.data() + at, 0, end - at));
      if (nul == nullptr) return std::nullopt;
      path.erase(path.size() - static_cast<std::size_t>(strip));
      path.append(reinterpret_cast<const char*>(b.data() + at), static_cast<std::size_t>(nul - (b.data() + at)));
      pos = static_cast<std::size_t>(nul - b.data()) + 1;
    } else {
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(b.data() + at, 0, end - at));
      if (nul == nullptr) return std::nullopt;
      const std::size_t length = static_cast<std::size_t>(nul - (b.data() + at));
      path.assign(reinterpret_cast<const char*>(b.data() + at), length);
      // Padded with one to eight NULs to a multiple of eight bytes.
      pos += ((at - pos) + length + 8) & ~std::size_t{7};
      if (pos > end) return std::nullopt;
    }
    const bool assumed = (flags & kAssumeValid) != 0, skipped = (extended & kSkipWorktree) != 0;
    if ((assumed || skipped) && lies_under_any(path, under))
      out.push_back(Marked{{path, assumed, skipped}, hex_of(e + 40, hash),
                           SeenFile{be32(e + 8), be32(e + 12), be32(e + 20), be32(e + 36)}});
  }
  while (pos + 8 <= end) {
    const std::uint8_t* sig = b.data() + pos;
    const std::uint64_t size = be32(sig + 4);
    if (pos + 8 + size > end) return std::nullopt;
    // A signature in capitals is optional; of the required ones only a sparse index's directory
    // entries ("sdir") are understood: they hold no file.
    if (!(sig[0] >= 'A' && sig[0] <= 'Z') && std::memcmp(sig, "sdir", 4) != 0) return std::nullopt;
    pos += 8 + static_cast<std::size_t>(size);
  }
  if (pos != end) return std::nullopt;
  return out;
}

// The marked entries, read from the index file itself (a pass over its bytes, at no cost for an
// index without marks), else as git lists them.
Result<std::vector<Marked>> marked_entries(const fs::path& tree, const fs::path& index,
                                           const std::vector<std::string>& under) {
  if (auto file = platform::MappedFile::open(index)) {
    const auto bytes = file->bytes();
    if (bytes.size() >= 12 && std::memcmp(bytes.data(), "DIRC", 4) == 0) {
      const std::uint32_t version = be32(bytes.data() + 4);
      if (version >= 2 && version <= 4)
        for (const std::size_t hash : {std::size_t{20}, std::size_t{32}})
          if (auto parsed = parse_index(bytes, hash, under)) return std::move(*parsed);
    }
  }
  // "h 100644 <id> 0\tpath": lower case for assume-unchanged, "S" for skip-worktree.
  auto listed = run_git({"ls-files", "-v", "-s", "-z"}, tree);
  if (!listed.ok()) return std::move(listed).error();
  if (listed->code != 0 || !listed->out_valid)
    return Error::InvalidInput(fmt::format("cannot read the index {}: git ls-files failed (exit {}): {}",
                                           utf8::lossy(index.native()), listed->code, failure_detail(*listed)));
  std::vector<Marked> out;
  std::string_view rest = listed->out;
  while (!rest.empty()) {
    const std::size_t stop = std::min(rest.find('\0'), rest.size());
    const std::string_view line = rest.substr(0, stop);
    rest.remove_prefix(std::min(stop + 1, rest.size()));
    const std::size_t tab = line.find('\t');
    if (line.size() < 2 || tab == std::string_view::npos) continue;
    const char tag = line[0];
    const bool assumed = std::islower(static_cast<unsigned char>(tag)) != 0;
    const bool skipped = tag == 'S' || tag == 's';
    if (!assumed && !skipped) continue;
    const std::string_view fields = line.substr(2, tab - 2);  // mode, id, stage
    const std::size_t a = fields.find(' ');
    const std::size_t z = a == std::string_view::npos ? a : fields.find(' ', a + 1);
    if (z == std::string_view::npos) continue;
    std::string path(line.substr(tab + 1));
    if (lies_under_any(path, under))
      out.push_back(Marked{{std::move(path), assumed, skipped}, std::string(fields.substr(a + 1, z - a - 1)), std::nullopt});
  }
  return out;
}

// The file stands as git last saw it when its content matched the index: the same size, inode
// and modification time, written before the index was (git's own test; a later write is racy).
bool stat_unchanged(const SeenFile& seen, const struct stat& st, const struct stat& index_st) {
  if (!S_ISREG(st.st_mode)) return false;
  if (seen.size != static_cast<std::uint32_t>(st.st_size) || seen.ino != static_cast<std::uint32_t>(st.st_ino) ||
      seen.mtime_seconds != static_cast<std::uint32_t>(st.st_mtim.tv_sec) ||
      seen.mtime_nanoseconds != static_cast<std::uint32_t>(st.st_mtim.tv_nsec))
    return false;
  using Time = std::pair<std::int64_t, std::int64_t>;
  return Time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) < Time(index_st.st_mtim.tv_sec, index_st.st_mtim.tv_nsec);
}

// The object id git gives these bytes as a blob, when the index's ids are ones libgit2 makes.
std::optional<std::string> blob_id(const std::string& index_id, const void* data, std::size_t size) {
  git_oid id;
  if (index_id.size() != GIT_OID_HEXSZ || git_odb_hash(&id, data, size, GIT_OBJECT_BLOB) != 0) return std::nullopt;
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return std::string(hex);
}
std::optional<std::string> file_blob_id(const std::string& index_id, const fs::path& file) {
  git_oid id;
  if (index_id.size() != GIT_OID_HEXSZ || git_odb_hashfile(&id, file.c_str(), GIT_OBJECT_BLOB) != 0) return std::nullopt;
  char hex[GIT_OID_HEXSZ + 1];
  git_oid_tostr(hex, sizeof hex, &id);
  return std::string(hex);
}

// Which candidates git, cleaning each file as it would to stage it, finds different from the
// index. What git cannot hash cannot be shown to be what the index holds.
std::vector<HiddenEdit> confirmed_by_git(const fs::path& tree, std::vector<Marked> candidates) {
  std::vector<HiddenEdit> out;
  constexpr std::size_t kBatch = 512;
  for (std::size_t at = 0; at < candidates.size(); at += kBatch) {
    const std::size_t end = std::min(candidates.size(), at + kBatch);
    std::vector<std::string> args{"hash-object", "--"};
    for (std::size_t i = at; i < end; ++i) args.push_back(candidates[i].edit.path);
    auto hashed = run_git(args, tree);
    std::vector<std::string_view> ids;
    if (hashed.ok() && hashed->code == 0 && hashed->out_valid) {
      std::string_view rest = hashed->out;
      while (!rest.empty()) {
        const std::size_t nl = std::min(rest.find('\n'), rest.size());
        if (nl > 0) ids.push_back(rest.substr(0, nl));
        rest.remove_prefix(std::min(nl + 1, rest.size()));
      }
    }
    const bool answered = ids.size() == end - at;
    for (std::size_t i = at; i < end; ++i)
      if (!answered || ids[i - at] != candidates[i].id) out.push_back(std::move(candidates[i].edit));
  }
  return out;
}

}  // namespace

Result<std::vector<HiddenEdit>> hidden_index_edits(const fs::path& tree, const fs::path& index,
                                                   const std::vector<std::string>& under) {
  native_objects::ensure_libgit2();
  struct stat index_st;
  if (::lstat(index.c_str(), &index_st) != 0) return std::vector<HiddenEdit>{};
  KORVEL_TRY_ASSIGN(std::vector<Marked> marked, marked_entries(tree, index, under));
  std::vector<HiddenEdit> edits;
  std::vector<Marked> differing;
  for (Marked& m : marked) {
    const fs::path file = tree / m.edit.path;
    struct stat fst;
    if (::lstat(file.c_str(), &fst) != 0) continue;
    // A gitlink is a submodule judged on its own; a sparse index's directory entry holds no file.
    if (S_ISDIR(fst.st_mode)) continue;
    if (m.seen && stat_unchanged(*m.seen, fst, index_st)) continue;
    if (S_ISLNK(fst.st_mode)) {
      // A link's content is its target, which no filter touches.
      std::string target(static_cast<std::size_t>(fst.st_size) + 1, '\0');
      const ssize_t got = ::readlink(file.c_str(), target.data(), target.size());
      if (got >= 0) {
        target.resize(static_cast<std::size_t>(got));
        if (blob_id(m.id, target.data(), target.size()) == m.id) continue;
      }
      edits.push_back(std::move(m.edit));
      continue;
    }
    if (file_blob_id(m.id, file) == m.id) continue;
    differing.push_back(std::move(m));
  }
  for (auto& confirmed : confirmed_by_git(tree, std::move(differing))) edits.push_back(std::move(confirmed));
  std::stable_sort(edits.begin(), edits.end(), [](const HiddenEdit& a, const HiddenEdit& b) { return a.path < b.path; });
  return edits;
}

Result<std::optional<std::string>> hidden_index_edit(const fs::path& tree, const fs::path& index,
                                                     const std::vector<std::string>& under) {
  KORVEL_TRY_ASSIGN(std::vector<HiddenEdit> edits, hidden_index_edits(tree, index, under));
  if (edits.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(edits.front().path));
}

Result<std::vector<HiddenEdit>> hidden_edits(const fs::path& dir) {
  fs::path top = dir;
  struct stat st;
  if (::lstat((dir / ".git").c_str(), &st) != 0) {
    // Asked from below the top: the index names paths from the top.
    KORVEL_TRY_ASSIGN(GitOutput out, run_git_checked({"rev-parse", "--show-toplevel"}, dir));
    top = fs::path(trimmed_text(out.out));
  }
  // Read from the `.git` it stands on: no git is started and no read scope needs to be open.
  if (auto admin = admin_dir_of(top)) return hidden_index_edits(top, *admin / "index");
  KORVEL_TRY_ASSIGN(fs::path admin, own_git_dir(top));
  return hidden_index_edits(top, admin / "index");
}

Result<void> mark_hidden_edits(const fs::path& tree, const std::vector<HiddenEdit>& edits, bool marked) {
  for (const auto& [flag, wanted] : {std::pair{"assume-unchanged", &HiddenEdit::assume_unchanged},
                                     std::pair{"skip-worktree", &HiddenEdit::skip_worktree}}) {
    const std::vector<std::string> head{"update-index", std::string(marked ? "--" : "--no-") + flag, "--"};
    std::vector<std::string> args = head;
    for (std::size_t i = 0; i < edits.size(); ++i) {
      if (edits[i].*wanted) args.push_back(edits[i].path);
      if (args.size() > head.size() && (args.size() - head.size() == 512 || i + 1 == edits.size())) {
        KORVEL_TRY(run_git_checked(args, tree));
        args = head;
      }
    }
  }
  return ok();
}

namespace {

// "never" and the like, or an age such as "30.days.ago", "2.weeks", "90 days", "now".
std::optional<std::int64_t> parse_expiry(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "now" || text == "all") return 0;
  std::uint64_t number = 0;
  std::size_t at = 0;
  bool digits = false;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
    number = number * 10 + static_cast<std::uint64_t>(text[at] - '0');
    if (number > (1ULL << 40)) return std::nullopt;
    digits = true;
    ++at;
  }
  if (!digits) return std::nullopt;
  while (at < text.size() && (text[at] == '.' || text[at] == ' ')) ++at;
  std::string rest = text.substr(at);
  for (const char* tail : {".ago", " ago"})
    if (rest.size() > 4 && rest.ends_with(tail)) rest.resize(rest.size() - 4);
  if (rest.size() > 1 && rest.back() == 's') rest.pop_back();
  static const std::pair<const char*, std::int64_t> units[] = {
      {"second", 1}, {"minute", 60}, {"hour", 3600}, {"day", 86400}, {"week", 7 * 86400},
      {"month", 30 * 86400}, {"year", 365 * 86400}};
  for (const auto& [name, seconds] : units)
    if (rest == name) return static_cast<std::int64_t>(number) * seconds;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> reflog_unreachable_seconds(const fs::path& git_dir) {
  constexpr std::int64_t kDefault = 30LL * 86400;
  native_objects::ensure_libgit2();
  git_repository* raw = nullptr;
  if (git_repository_open_ext(&raw, git_dir.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE,
                              nullptr) != 0)
    return std::nullopt;
  native_objects::RepoPtr repo(raw);
  git_config* cfg_raw = nullptr;
  if (git_repository_config_snapshot(&cfg_raw, repo.get()) != 0) return std::nullopt;
  native_objects::ConfigPtr cfg(cfg_raw);
  // A horizon set for some refs only (gc.<pattern>.reflogExpireUnreachable) may be longer than
  // the general one: this keeps every entry then.
  git_config_iterator* it_raw = nullptr;
  if (git_config_iterator_glob_new(&it_raw, cfg.get(), "^gc\\..+\\.reflogexpireunreachable$") != 0) return std::nullopt;
  std::unique_ptr<git_config_iterator, native_objects::Freer<git_config_iterator, git_config_iterator_free>> it(it_raw);
  git_config_entry* entry = nullptr;
  if (git_config_next(&entry, it.get()) == 0) return std::nullopt;
  git_config_entry* value = nullptr;
  const int rc = git_config_get_entry(&value, cfg.get(), "gc.reflogExpireUnreachable");
  if (rc == GIT_ENOTFOUND) return kDefault;
  if (rc != 0 || value == nullptr) return std::nullopt;
  std::unique_ptr<git_config_entry, native_objects::Freer<git_config_entry, git_config_entry_free>> held(value);
  return parse_expiry(value->value != nullptr ? value->value : "");
}

}  // namespace korvel::git
