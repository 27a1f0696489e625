#include "app/frame.hpp"
#include "app/events_handler.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

#include "app/handlers.hpp"
#include "gate_run/gate_run.hpp"
#include "journal/filter/filter.hpp"
#include "platform/system.hpp"
#include "records/json.hpp"
#include "stream/artifact.hpp"
#include "stream/reader.hpp"

namespace korvel::app {

namespace {

// Holds the standard-output lock for one pass.
struct FileLock {
  std::FILE* f;
  explicit FileLock(std::FILE* file) : f(file) { flockfile(f); }
  ~FileLock() { funlockfile(f); }
};

}  // namespace

Result<std::uint8_t> print_events(const EventsRequest& request, const SessionDone& session_done, std::FILE* out) {
  std::optional<journal::filter::Filter> filter;
  if (request.filter) {
    KORVEL_TRY_ASSIGN(auto f, journal::filter::load_filter_spec(*request.filter));
    KORVEL_TRY(journal::filter::check_filter(f));
    filter = std::move(f);
  }
  KORVEL_TRY_ASSIGN(auto reader, stream::open_event_reader(request.token, std::move(filter)));
  for (;;) {
    const bool done = !request.follow || session_done();
    {
      FileLock lock(out);
      // What is printed is each line's own text: a payload is only checked.
      KORVEL_TRY_ASSIGN(auto lines, stream::read_events(reader, journal::PayloadReading::Checked));
      bool failed = false;
      for (const auto& line : lines) {
        if (fwrite_unlocked(line.raw.data(), 1, line.raw.size(), out) != line.raw.size() ||
            fputc_unlocked('\n', out) == EOF) {
          failed = true;
          break;
        }
      }
      if (!failed && fflush_unlocked(out) != 0) failed = true;
      if (failed) {
        const int err = errno ? errno : EIO;
        clearerr_unlocked(out);
        return Error::InvalidInput("cannot write the event stream for " + records::debug_quote(request.token) +
                                   ": " + error::os_error_text(err));
      }
    }
    if (done) return std::uint8_t{0};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Result<std::uint8_t> print_artifact(const std::string& id, std::FILE* out) {
  KORVEL_TRY_ASSIGN(auto text, stream::read_artifact(id));
  // A stored log keeps whatever the host sent, escape sequences included: on a terminal they
  // would drive it, so there they are shown as escapes. A pipe or file gets the bytes as stored.
  if (platform::is_terminal(::fileno(out))) text = gate_run::printable_output(text);
  write_out(out, text);
  return std::uint8_t{0};
}

HandlerResult events(const cli::EventsArgs& args, const Operations& operations) {
  // A session whose state cannot be read counts as done.
  auto done = [&] {
    auto state = operations.session_state(args.token);
    return !state.ok() || state->state == SessionState::Closed;
  };
  return print_events({args.token, args.follow, args.filter}, done, stdout);
}

HandlerResult artifact_cat(const std::string& id) { return print_artifact(id, stdout); }

}  // namespace korvel::app
