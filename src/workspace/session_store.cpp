#include "workspace/session_store.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "home_files/home_files.hpp"
#include "platform/read_file.hpp"
#include "ids/ids.hpp"
#include "text/quote.hpp"
#include "workspace/liveness.hpp"

namespace fs = std::filesystem;

namespace korvel::workspace {

Result<fs::path> session_record_path(std::string_view token) {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  return home / "sessions" / (std::string(token) + ".json");
}

Result<locks::LockGuard> lock_session(std::string_view token) {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  const fs::path dir = home / "locks" / "sessions";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::InvalidInput("cannot create " + dir.string() + ": " + error::os_error_text(ec.value()));
  return locks::acquire_at(dir / (std::string(token) + ".lock"));
}

Result<Record> read_session_record(std::string_view token) {
  if (!ids::is_safe_component(token))
    return Error::InvalidInput(text::quoted(token) + " is not a session token; `korvel session open` prints one");
  KORVEL_TRY_ASSIGN(fs::path path, session_record_path(token));
  platform::FileRead file = platform::read_file(path, platform::file_kinds::kStateRecord);
  std::error_code ec;
  if (file.absent() || (file.refusal == platform::FileRead::Refusal::System && !fs::exists(path, ec) && !ec))
    return Error::InvalidInput("no session " + text::quoted(token) + " is open; `korvel session open` prints a token");
  if (!file.ok()) return Error::InvalidInput("cannot read the session record at " + path.string() + ": " + file.reason());
  return decode_session_record(file.text, path, token);
}

Result<std::vector<Record>> list_session_records() {
  KORVEL_TRY_ASSIGN(fs::path home, home_files::home_dir());
  const fs::path dir = home / "sessions";
  std::vector<Record> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Error::InvalidInput("cannot list the session records in " + dir.string() + ": " +
                               error::os_error_text(ec.value()));
  }
  std::vector<std::string> tokens;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.ends_with(".json")) tokens.push_back(name.substr(0, name.size() - 5));
  }
  if (ec)
    return Error::InvalidInput("cannot list the session records in " + dir.string() + ": " +
                               error::os_error_text(ec.value()));
  std::sort(tokens.begin(), tokens.end());
  for (const std::string& token : tokens) {
    auto r = read_session_record(token);
    if (!r.ok()) {
      // Forgotten by another korvel process since the listing: there is no such session now.
      const fs::path path = dir / (token + ".json");
      if (!fs::exists(path, ec) && !ec) continue;
      return r.error();
    }
    out.push_back(std::move(*r));
  }
  return out;
}

Result<void> store_session_record(const Record& record) {
  if (record.retried_by) {
    const std::string& retry = *record.retried_by;
    std::string reason;
    auto next = read_session_record(retry);
    if (!next) {
      reason = next.error().fmt();
    } else if (next->identity != record.identity) {
      reason = "that session belongs to " + text::quoted(next->identity) + " and this one to " +
               text::quoted(record.identity) + ", and a session continues a branch of its own repository";
    } else {
      RetryChain chain = retry_chain(record);
      if (!chain.ok) reason = chain.message;
    }
    if (!reason.empty())
      return Error::InvalidInput("the session " + record.token + " cannot record that " + retry +
                                 " continued its branch: " + reason);
  }
  KORVEL_TRY_ASSIGN(fs::path path, session_record_path(record.token));
  auto text = session_record_text(record);
  if (!text) return records::json_failure("serialize", path.string(), text.error());
  return home_files::write_atomically(path, *text);
}

Result<void> create_session_record(const Record& record) {
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, lock_session(record.token));
  KORVEL_TRY_ASSIGN(fs::path path, session_record_path(record.token));
  std::error_code ec;
  // Anything at the path, whatever its kind, takes the token; an unreadable path counts as free.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (!ec && st.type() != fs::file_type::not_found)
    return Error::InvalidInput("a session record for " + record.token + " already exists at " + path.string() +
                               "; a token names one session");
  return store_session_record(record);
}

Result<Record> claim_session_record(std::string_view token) {
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, lock_session(token));
  KORVEL_TRY_ASSIGN(Record record, read_session_record(token));
  record.state = SessionState::Open;
  const Owner owner = session_owner();
  record.owner_pid = owner.pid;
  record.owner_started = owner.started;
  KORVEL_TRY(store_session_record(record));
  return record;
}

Result<Record> update_session_record(std::string_view token, const SessionChange& change) {
  KORVEL_TRY_ASSIGN(locks::LockGuard lock, lock_session(token));
  KORVEL_TRY_ASSIGN(Record record, read_session_record(token));
  if (change.record_change_base) {
    record.change_base = change.change_base;
    record.stack_tip.reset();
  }
  if (!change.stays_open) record.state = SessionState::Closed;
  KORVEL_TRY(store_session_record(record));
  return record;
}

RetryChain retry_chain(const Record& record) {
  RetryChain out;
  Record current = record;
  std::vector<std::string> seen{record.token};
  while (current.retried_by) {
    const std::string next = *current.retried_by;
    if (std::find(seen.begin(), seen.end(), next) != seen.end()) {
      out.message = "the session " + record.token + " was retried by " + *record.retried_by +
                    ", and following that reaches " + record.token +
                    " again; a chain of retries that closes on itself names no newest session";
      return out;
    }
    auto read = read_session_record(next);
    if (!read) {
      out.message = "the session " + current.token + " was retried by " + next +
                    ", and there is no such session on this host: " + read.error().fmt();
      return out;
    }
    if (read->identity != current.identity) {
      out.message = "the session " + current.token + " in " + text::quoted(current.identity) + " was retried by " +
                    next + " in " + text::quoted(read->identity) +
                    "; a session continues a branch of its own repository, so nothing here answers for the other";
      return out;
    }
    seen.push_back(next);
    current = std::move(read).value();
  }
  out.ok = true;
  out.newest = std::move(current);
  return out;
}

records::Value json_text(std::string_view text) { return records::Value(text); }

records::Object json_object_or_empty(records::Value value) {
  if (!value.is_object()) return {};
  return std::move(value.as_object());
}

}  // namespace korvel::workspace
