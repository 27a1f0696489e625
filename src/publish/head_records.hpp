#pragma once
// Head records: which branch a change request carried the last time this host read it from the
// remote host, one compact JSON file per change request under the home's `change-heads`. The
// lookup weighs the record against the change-opened events of the journal streams it is given,
// so work that asks the host nothing can still tell which branch a change request belongs to.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.hpp"
#include "records/fold/recorded.hpp"

namespace korvel::publish {

struct HeadRecord {
  std::string url;
  std::string head_branch;
  std::string at;
  friend bool operator==(const HeadRecord&, const HeadRecord&) = default;
};

// {home}/change-heads/{short id of the url}.json
Result<std::filesystem::path> head_record_path(std::string_view url);
// `{"url":…,"head_branch":…,"at":…}` with no line end.
std::string head_record_text(const HeadRecord& record);

// Never fails its caller: a failure is one warning line on standard error.
void write_head_record(std::string_view url, std::string_view head_branch);

// The branch of the newest candidate among the summaries' change-opened records of exactly this
// URL and the head record; none when neither exists. A record file that is unreadable or not one
// this build writes for the URL is an invalid-input error.
Result<std::optional<std::string>> read_head_records(std::string_view url,
                                                    std::span<const records::fold::Recorded> summaries);

}  // namespace korvel::publish
