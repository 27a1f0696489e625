#include "journal/bus.hpp"

#include "ids/ids.hpp"
#include "journal/fd.hpp"
#include "platform/system.hpp"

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

std::optional<std::uint64_t> heal_torn_tail(int fd, const std::string& path, std::string_view stream) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Read backwards from the end, in growing steps, until the last line feed and the one before
  // it (or the start of the file) are both in hand.
  std::string tail;             // the bytes from `from` to the end
  std::uint64_t from = size;
  std::optional<std::size_t> last_nl, line_start;
  while (true) {
    if (!last_nl) {
      auto at = tail.rfind('\n');
      if (at != std::string::npos) last_nl = at;
    }
    if (last_nl) {
      auto before = *last_nl == 0 ? std::string::npos : tail.rfind('\n', *last_nl - 1);
      if (before != std::string::npos) line_start = before + 1;
      else if (from == 0) line_start = 0;
      if (line_start) break;
    }
    if (from == 0) break;
    const std::uint64_t step = std::min<std::uint64_t>(from, std::max<std::size_t>(std::size_t{1} << 16, tail.size()));
    std::string chunk(static_cast<std::size_t>(step), '\0');
    if (!read_at(fd, chunk.data(), chunk.size(), from - step)) return std::nullopt;
    from -= step;
    const std::size_t grown = chunk.size();
    tail.insert(0, chunk);
    if (last_nl) *last_nl += grown;
  }
  const std::uint64_t cut = last_nl ? from + *last_nl + 1 : 0;  // just after the last line feed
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
    std::string_view line(tail.data() + *line_start, *last_nl - *line_start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines = seq_of_last_line(line, stream, cut);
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
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
  if (!file) return fail(RecordError::Reason::Order, os_error(errno));
  if (struct stat st {}; ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(RecordError::Reason::Order, S_ISDIR(st.st_mode) ? os_error(EISDIR) : "it is not a regular file");
  // The whole-file lock belongs to this open file description, so two handles in one process
  // exclude each other just as two processes do; it ends when the descriptor is closed.
  if (int err = platform::lock_blocking(file.get(), platform::LockMode::Exclusive))
    return fail(RecordError::Reason::Order, os_error(err));
  auto lines = heal_torn_tail(file.get(), path, bus.stream);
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
