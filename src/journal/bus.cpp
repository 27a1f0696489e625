#include "journal/bus.hpp"

#include "ids/ids.hpp"
#include "journal/whole_writes.hpp"
#include "locks/locks.hpp"
#include "locks/wait.hpp"
#include "platform/own_file.hpp"
#include "platform/read_file.hpp"
#include "platform/system.hpp"
#include "text/quote.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

namespace korvel::journal {

namespace {

std::string os_error(int err) { return error::os_error_text(err); }

// Labels reach the disk too, so their texts are redacted like the payload.
Labels redact_labels(const records::redact::Redactor& r, Labels l) {
  for (auto* field : {&l.run_id, &l.node, &l.step, &l.member, &l.persona})
    if (*field) **field = records::redact::redact_text(r, **field);
  for (auto& m : l.extra) {
    m.key = records::redact::redact_text(r, m.key);
    m.value = records::redact::redact_value(r, std::move(m.value));
  }
  return l;
}

}  // namespace

Bus with_labels(Bus bus, const Labels& labels) {
  Value merged = labels_to_json(labels);
  Value own = labels_to_json(bus.labels);
  for (auto& m : own.as_object())
    if (merged.find(m.key) == nullptr) merged.push_member(m.key, std::move(m.value));
  auto back = labels_from_json(merged);
  bus.labels = back ? std::move(*back) : labels;
  return bus;
}

std::string RecordError::message() const {
  switch (reason) {
    case Reason::Io:
      return "cannot record a " + envelope.kind + " event on stream " + envelope.stream + ": " + error;
    case Reason::NotJson:
      return "cannot record a " + envelope.kind + " event on stream " + envelope.stream + " at seq " +
             std::to_string(envelope.seq) + ": it does not serialize to JSON: " + error;
    case Reason::Order:
      return "cannot order a " + envelope.kind + " event in " + path + ": " + error;
  }
  return error;
}

std::string now_timestamp() {
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::string ts = ids::timestamp(now);
  return ts.size() == kFallbackTimestamp.size() ? ts : std::string(kFallbackTimestamp);
}

Value cap_payload(Value payload) {
  if (!payload.is_object()) return payload;
  bool cut = false;
  for (auto& m : payload.as_object()) {
    if (!m.value.is_string()) continue;
    std::string& s = m.value.as_string();
    if (s.size() <= kPayloadTextLimit) continue;
    std::size_t end = kPayloadTextLimit;
    // Back up to the first byte of a character that the limit would split.
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    s.resize(end);
    cut = true;
  }
  if (cut) payload.set("truncated", Value(true));
  return payload;
}

namespace {

bool read_at(int fd, char* buf, std::size_t len, std::uint64_t at) {
  while (len > 0) {
    ssize_t n = ::pread(fd, buf, len, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;  // the file shrank under the lock: someone ignores it
      return false;
    }
    buf += n, len -= static_cast<std::size_t>(n), at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Line feeds in the first `end` bytes.
std::optional<std::uint64_t> count_line_feeds(int fd, std::uint64_t end) {
  std::uint64_t lines = 0;
  std::vector<char> buf(1 << 16);
  for (std::uint64_t at = 0; at < end;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
    if (!read_at(fd, buf.data(), n, at)) return std::nullopt;
    lines += static_cast<std::uint64_t>(std::count(buf.data(), buf.data() + n, '\n'));
    at += n;
  }
  return lines;
}

// The sequence number of a last line that is a record of `stream`: the count of lines up to it.
std::optional<std::uint64_t> seq_of_last_line(std::string_view line, std::string_view stream, std::uint64_t end) {
  if (stream.empty() || line.empty() || line.front() != '{') return std::nullopt;
  auto record = read_record(line, PayloadReading::Checked);
  if (!record.ok() || record->stream != stream || record->seq == 0 || record->seq > end) return std::nullopt;
  return record->seq;
}

}  // namespace

namespace {

constexpr std::size_t kScanStep = std::size_t{1} << 16;
// The longest last line read to take its sequence number; past it the lines are counted.
constexpr std::uint64_t kLastLineLimit = std::uint64_t{1} << 20;

// The offset of the last line feed before `end` and at or after `floor`, scanning backwards
// through one buffer of fixed size; nullopt with errno 0 when there is none, with errno set on a
// failure.
std::optional<std::uint64_t> last_line_feed(int fd, std::uint64_t end, std::uint64_t floor) {
  std::vector<char> buf(kScanStep);
  errno = 0;
  while (end > floor) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - floor));
    if (!read_at(fd, buf.data(), n, end - n)) return std::nullopt;
    for (std::size_t i = n; i > 0; --i)
      if (buf[i - 1] == '\n') return end - n + (i - 1);
    end -= n;
  }
  errno = 0;
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> heal_torn_tail(int fd, const std::string& path, std::string_view stream) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Only the tail is read, in steps of one fixed buffer: the memory of an append does not grow
  // with the stream, nor with a torn tail however long. Of a stream larger than any reader reads,
  // no more than its last line is ever read: it is numbered from its last record or not at all.
  const bool oversized = size > platform::file_kinds::kJournal.limit;
  const auto last_nl = last_line_feed(fd, size, oversized ? size - kLastLineLimit : 0);
  if (!last_nl && errno != 0) return std::nullopt;
  if (!last_nl && oversized) {
    errno = EFBIG;
    return std::nullopt;
  }
  const std::uint64_t cut = last_nl ? *last_nl + 1 : 0;  // just after the last line feed
  if (size != cut) {
    if (::ftruncate(fd, static_cast<off_t>(cut)) != 0) return std::nullopt;
    std::fprintf(stderr, "tolvane: healed a torn record of %llu bytes at byte %llu of %s\n",
                 static_cast<unsigned long long>(size - cut), static_cast<unsigned long long>(cut), path.c_str());
    std::fflush(stderr);
  }
  std::optional<std::uint64_t> lines;
  if (cut == 0) {
    lines = 0;
  } else {
    const std::uint64_t floor = *last_nl > kLastLineLimit ? *last_nl - kLastLineLimit : 0;
    const auto before = last_line_feed(fd, *last_nl, floor);
    if (!before && errno != 0) return std::nullopt;
    // The last line's start, when it lies within the limit.
    std::optional<std::uint64_t> start = before ? std::optional<std::uint64_t>(*before + 1)
                                         : floor == 0 ? std::optional<std::uint64_t>(0)
                                                      : std::nullopt;
    if (start) {
      std::string line(static_cast<std::size_t>(*last_nl - *start), '\0');
      if (!read_at(fd, line.data(), line.size(), *start)) return std::nullopt;
      std::string_view view(line);
      if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
      lines = seq_of_last_line(view, stream, cut);
    }
    if (!lines && oversized) {
      errno = EFBIG;
      return std::nullopt;
    }
    if (!lines) lines = count_line_feeds(fd, cut);
    if (!lines) return std::nullopt;
  }
  if (::lseek(fd, static_cast<off_t>(cut), SEEK_SET) < 0) return std::nullopt;
  return lines;
}

std::variant<Envelope, RecordError> record_event(const Bus& bus, EventKind kind, std::optional<Phase> phase,
                                                 Value payload, std::vector<ArtifactRef> artifacts) {
  const std::string_view name = kind_name(kind);
  static const records::redact::Redactor kNoSecrets;
  const records::redact::Redactor& redactor = bus.redactor ? *bus.redactor : kNoSecrets;
  if (!payload.is_object()) payload = Value::object();
  payload = cap_payload(records::redact::redact_value(redactor, std::move(payload)));
  const bool admitted = bus.filter ? filter::admits(*bus.filter, bus.source, name, phase, bus.labels) : true;

  Envelope e;
  e.v = bus.version;
  e.ts = now_timestamp();
  e.stream = bus.stream;
  e.source = bus.source;
  e.kind = std::string(name);
  e.phase = phase;
  e.labels = redact_labels(redactor, bus.labels);
  e.payload = std::move(payload);
  e.artifacts = std::move(artifacts);

  const std::string path = bus.sink ? bus.sink->string() : std::string();
  auto fail = [&](RecordError::Reason reason, std::string error) {
    return RecordError{reason, std::move(e), path, std::move(error)};
  };

  // Never waiting on a FIFO, and writing only into a file: a device would swallow the record.
  // Nor through a link planted in the stream's place, which would append outside the home.
  const int fd = platform::open_own_file(path, O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) return fail(RecordError::Reason::Order, platform::open_failure_text(-fd));
  Fd file(fd);
  if (struct stat st {}; ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(RecordError::Reason::Order, S_ISDIR(st.st_mode) ? os_error(EISDIR) : "it is not a regular file");
  // The whole-file lock belongs to this open file description, so two handles in one process
  // exclude each other just as two processes do; it ends when the descriptor is closed.
  // The wait is bounded like every other lock's: a holder that never lets go costs the event, not
  // the command.
  if (int err = platform::lock_nonblocking(file.get(), platform::LockMode::Exclusive); err != 0) {
    if (err != EWOULDBLOCK) return fail(RecordError::Reason::Order, os_error(err));
    auto timeout = locks::lock_timeout();
    if (!timeout) return fail(RecordError::Reason::Order, timeout.error().fmt());
    auto granted = locks::wait_exclusive(std::move(file), *timeout,
                                         "the lock of the event stream " + text::escaped_controls(bus.stream) +
                                             ", which another process holds");
    if (!granted)
      return fail(RecordError::Reason::Order,
                  "timed out after " + locks::format_seconds(*timeout) +
                      "s waiting for its lock, which another process holds (raise " +
                      std::string(locks::kTimeoutVariable) + " if this wait is legitimate)");
    file = std::move(*granted);
  }
  auto lines = heal_torn_tail(file.get(), path, bus.stream);
  if (!lines && errno == EFBIG)
    return fail(RecordError::Reason::Io,
                platform::too_large(platform::file_kinds::kJournal).reason() +
                    ", and it does not end in a record of its own to number the next one from");
  if (!lines) return fail(RecordError::Reason::Io, os_error(errno));
  e.seq = *lines + 1;
  if (admitted) {
    auto line = write_journal_record(e);
    if (!line) return fail(RecordError::Reason::NotJson, line.error().display());
    std::string failure;
    if (!write_all(file.get(), *line, failure)) return fail(RecordError::Reason::Io, failure);
  }
  return e;
}

}  // namespace korvel::journal
