#include "publish/head_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fmt/format.h>
#include <system_error>

#include "change_url/change_url.hpp"
#include "git/refs.hpp"
#include "home_files/home_files.hpp"
#include "ids/ids.hpp"
#include "platform/fd.hpp"
#include "platform/read_file.hpp"
#include "records/json.hpp"
#include "stream/reader.hpp"

namespace korvel::publish {

namespace fs = std::filesystem;

namespace {

Result<fs::path> heads_dir() {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  return home / "change-heads";
}

bool has_timestamp_shape(std::string_view s) {
  static constexpr std::string_view shape = "0000-00-00T00:00:00.000Z";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == '0' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
  }
  return true;
}

std::optional<HeadRecord> parse_record(std::string_view text) {
  records::ParseOptions options;
  options.keep_duplicates = true;
  auto parsed = records::parse_json(text, options);
  if (!parsed.ok()) return std::nullopt;
  HeadRecord out;
  if (parsed->is_array()) {
    const auto& items = parsed->as_array();
    if (items.size() != 3) return std::nullopt;
    for (const auto& item : items)
      if (!item.is_string()) return std::nullopt;
    return HeadRecord{items[0].as_string(), items[1].as_string(), items[2].as_string()};
  }
  if (!parsed->is_object()) return std::nullopt;
  bool seen[3] = {false, false, false};
  std::string* into[3] = {&out.url, &out.head_branch, &out.at};
  static constexpr std::string_view names[3] = {"url", "head_branch", "at"};
  for (const auto& member : parsed->as_object()) {
    for (int i = 0; i < 3; ++i) {
      if (member.key != names[i]) continue;
      if (seen[i] || !member.value.is_string()) return std::nullopt;
      seen[i] = true;
      *into[i] = member.value.as_string();
    }
  }
  if (!seen[0] || !seen[1] || !seen[2]) return std::nullopt;
  return out;
}

struct Candidate {
  std::string at;
  std::string branch;
};

// The address as the records keep it: /pull/007 is /pull/7.
std::string kept_url(std::string_view url) {
  auto parsed = change_url::parse(url);
  return parsed.ok() ? parsed->canonical() : std::string(url);
}

}  // namespace

Result<fs::path> head_record_path(std::string_view url) {
  KORVEL_TRY_ASSIGN(fs::path dir, heads_dir());
  return dir / (ids::short_id(kept_url(url)) + ".json");
}

std::string head_record_text(const HeadRecord& record) {
  records::JsonWriter w;
  w.begin_object();
  w.key("url");
  w.string(record.url);
  w.key("head_branch");
  w.string(record.head_branch);
  w.key("at");
  w.string(record.at);
  w.end_object();
  return std::move(w).take();
}

void write_head_record(std::string_view url, std::string_view head_branch) {
  auto written = [&]() -> Result<void> {
    KORVEL_TRY_ASSIGN(fs::path dir, heads_dir());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error::InvalidInput(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    HeadRecord record{kept_url(url), std::string(head_branch), ids::timestamp(stream::now_utc_millis())};
    return home_files::write_atomically(dir / (ids::short_id(record.url) + ".json"), head_record_text(record));
  }();
  if (written.ok()) return;
  const std::string line =
      fmt::format("korvel: warning: the head branch read for {} is not recorded: {}\n", url, written.error().fmt());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::optional<std::string>> read_head_records(std::string_view url,
                                                    std::span<const records::fold::Recorded> summaries) {
  std::vector<Candidate> candidates;
  for (const auto& summary : summaries) {
    if (!summary.branch) continue;
    for (const auto& [key, proofs] : summary.proofs) {
      if (proofs.opened && kept_url(proofs.opened->value.url) == kept_url(url)) {
        candidates.push_back(Candidate{proofs.opened->at.text, *summary.branch});
        break;
      }
    }
  }
  KORVEL_TRY_ASSIGN(fs::path path, head_record_path(url));
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kStateRecord);
  if (!file.absent()) {
    if (!file.ok())
      return Error::InvalidInput(fmt::format("the head record at {} could not be read: {}", path.string(), file.reason()));
    auto record = parse_record(file.text);
    if (!record || record->url != kept_url(url) || !has_timestamp_shape(record->at) ||
        !git::is_acceptable_branch_name(record->head_branch))
      return Error::InvalidInput(fmt::format(
          "the head record at {} is not one this build writes for {}; remove it, and a standings read of {} writes "
          "it again",
          path.string(), url, url));
    candidates.push_back(Candidate{record->at, record->head_branch});
  }
  const Candidate* newest = nullptr;
  for (const auto& c : candidates)
    if (!newest || !(c.at < newest->at)) newest = &c;
  if (!newest) return std::optional<std::string>();
  return std::optional<std::string>(newest->branch);
}

}  // namespace korvel::publish
