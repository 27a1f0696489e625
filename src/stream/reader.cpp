#include "stream/reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "journal/whole_writes.hpp"
#include "platform/read_file.hpp"
#include "stream/stream.hpp"
#include "utf8/utf8.hpp"

namespace korvel::stream {

namespace {

using journal::Fd;

// The first ill-formed sequence: its index and length, or length 0 when input ends inside it.
struct Utf8Fault {
  std::size_t index;
  std::size_t length;
};

std::optional<Utf8Fault> first_utf8_fault(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto cont = [&](std::size_t k) { return (b[k] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = b[i];
    if (c < 0x80) {
      ++i;
      // ASCII eight bytes a step.
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, b + i, 8);
        if (w & 0x8080808080808080ull) break;
        i += 8;
      }
      continue;
    }
    std::size_t width = (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (width == 0) return Utf8Fault{i, 1};
    if (i + 1 >= n) return Utf8Fault{i, 0};
    unsigned char d = b[i + 1];
    bool second_ok;
    if (width == 2) second_ok = cont(i + 1);
    else if (width == 3)
      second_ok = c == 0xE0 ? (d >= 0xA0 && d <= 0xBF) : c == 0xED ? (d >= 0x80 && d <= 0x9F) : cont(i + 1);
    else
      second_ok = c == 0xF0 ? (d >= 0x90 && d <= 0xBF) : c == 0xF4 ? (d >= 0x80 && d <= 0x8F) : cont(i + 1);
    if (!second_ok) return Utf8Fault{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Fault{i, 0};
      if (!cont(i + k)) return Utf8Fault{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

std::string lossy(std::string_view s) {
  if (!first_utf8_fault(s)) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) utf8::append(out, utf8::next(s, i));
  return out;
}

bool blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII answers at once; only other characters ask what white space is.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c != ' ' && (c < '\t' || c > '\r')) return false;
      ++i;
      continue;
    }
    if (!u_isUWhiteSpace(static_cast<UChar32>(utf8::next(s, i)))) return false;
  }
  return true;
}

// Reads from an offset up to `limit` bytes or to the end of the file.
bool read_from(int fd, std::uint64_t offset, std::size_t limit, std::string& out) {
  char buf[1 << 16];
  off_t at = static_cast<off_t>(offset);
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::pread(fd, buf, want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return true;
}

// Whether the file from `offset` still holds `data`, read again a piece at a time; none with
// errno set when it cannot be read.
std::optional<bool> same_as_read(int fd, std::uint64_t offset, std::string_view data) {
  char buf[1 << 16];
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t want = std::min(sizeof buf, data.size() - at);
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset + at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0 || std::memcmp(buf, data.data() + at, static_cast<std::size_t>(n)) != 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

Error read_failure(const std::filesystem::path& path, const std::string& reason) {
  return Error::InvalidInput("cannot read " + path.string() + ": " + reason);
}

}  // namespace

std::optional<std::string> utf8_problem(std::string_view bytes, std::uint64_t offset) {
  auto f = first_utf8_fault(bytes);
  if (!f) return std::nullopt;
  const std::uint64_t at = offset + f->index;
  if (f->length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(at);
  return "invalid utf-8 sequence of " + std::to_string(f->length) + " bytes from index " + std::to_string(at);
}

Result<StreamReader> open_for_reading(std::string_view name) {
  KORVEL_TRY_ASSIGN(auto path, stream_path(name));
  struct stat st {};
  // A stream that is there and cannot be looked at (a streams directory nobody may read) is not
  // an absent one.
  if (::stat(path.c_str(), &st) != 0 && errno != ENOENT) return read_failure(path, error::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Error::InvalidInput("no event stream for " + records::debug_quote(name));
  return StreamReader{std::move(path), 0, 0};
}

Result<std::vector<LineRecord>> read_line_records(StreamReader& reader, journal::PayloadReading payload) {
  Fd file;
  std::uint64_t size = 0;
  const platform::FileKind& kind = platform::file_kinds::kJournal;
  if (platform::FileRead opened = platform::open_file(reader.path, kind, file, size); !opened.ok())
    return read_failure(reader.path, opened.reason());
  if (reader.position > 0) {
    char byte = 0;
    ssize_t n;
    do n = ::pread(file.get(), &byte, 1, static_cast<off_t>(reader.position - 1));
    while (n < 0 && errno == EINTR);
    if (n < 0) return read_failure(reader.path, error::os_error_text(errno));
    if (n == 0 || byte != '\n') {
      std::string inner = "cannot read " + reader.path.string() + " from byte " + std::to_string(reader.position) +
                          ": " +
                          (n == 0 ? "it is past the end of the file"
                                  : "it is inside a record: no newline ends the byte before it") +
                          "; resume from a position a reading handed back, or 0";
      return read_failure(reader.path, inner);
    }
  }
  // A torn tail that an appender cuts and overwrites while this reading is under way could mix
  // old and new bytes into one line; the complete lines are read again until two readings agree.
  std::string data;
  // Room for what the file held when it was opened, made once.
  if (size > reader.position) data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(size - reader.position, kind.limit)) + 1);
  for (int attempt = 0; attempt < 64; ++attempt) {
    data.clear();
    // One byte past the limit tells a stream that grew past it since it was opened.
    if (!read_from(file.get(), reader.position, static_cast<std::size_t>(kind.limit) + 1, data))
      return read_failure(reader.path, error::os_error_text(errno));
    if (data.size() > kind.limit) return read_failure(reader.path, platform::too_large(kind).reason());
    const auto last = data.rfind('\n');
    if (last == std::string::npos) break;
    data.resize(last + 1);
    auto agrees = same_as_read(file.get(), reader.position, data);
    if (!agrees) return read_failure(reader.path, error::os_error_text(errno));
    if (*agrees) break;
  }
  std::vector<LineRecord> out;
  std::size_t start = 0;
  std::uint64_t lines = reader.lines_read;
  for (std::size_t nl = data.find('\n'); nl != std::string::npos; nl = data.find('\n', start)) {
    std::string_view bytes(data.data() + start, nl - start);
    LineRecord rec;
    const auto problem = utf8_problem(bytes);
    if (problem) {
      rec.entry = "not UTF-8: " + *problem;
    } else if (blank(bytes)) {
      rec.entry = std::string("an empty line, which no writer leaves");
    } else if (auto env = journal::read_record(bytes, payload)) {
      rec.entry = std::move(*env);
    } else {
      rec.entry = env.error().display();
    }
    rec.raw = problem ? lossy(bytes) : std::string(bytes);
    rec.line = ++lines;
    out.push_back(std::move(rec));
    start = nl + 1;
  }
  reader.lines_read = lines;
  reader.position += start;
  return out;
}

StreamEvent decode_event(journal::Envelope envelope) {
  StreamEvent ev;
  ev.kind = journal::find_kind(envelope.kind);
  if (ev.kind) {
    if (!envelope.phase) envelope.phase = journal::kind_default_phase(*ev.kind);
    ev.envelope = std::move(envelope);
  } else {
    ev.envelope.v = envelope.v;
    ev.envelope.ts = std::move(envelope.ts);
    ev.envelope.stream = std::move(envelope.stream);
    ev.envelope.kind = std::move(envelope.kind);
  }
  return ev;
}

Result<StreamEvent> check_envelope(std::variant<StreamEvent, std::string> entry, std::string_view name,
                                   std::uint64_t line) {
  const std::string head = "line " + std::to_string(line) + " of the stream for " + records::debug_quote(name);
  if (auto* problem = std::get_if<std::string>(&entry))
    return Error::InvalidInput(head + " is not an event envelope: " + *problem);
  auto& ev = std::get<StreamEvent>(entry);
  if (ev.envelope.stream != name)
    return Error::InvalidInput(head + " carries an event of stream " + records::debug_quote(ev.envelope.stream));
  return std::move(ev);
}

Result<EventReader> open_event_reader(std::string_view name, std::optional<journal::filter::Filter> filter) {
  KORVEL_TRY_ASSIGN(auto reader, open_for_reading(name));
  return EventReader{std::string(name), std::move(reader), std::move(filter)};
}

Result<std::vector<EventLine>> read_events(EventReader& r, journal::PayloadReading payload) {
  // The filter looks at all but the payload.
  KORVEL_TRY_ASSIGN(auto records, read_line_records(r.reader, payload));
  std::vector<EventLine> out;
  for (auto& rec : records) {
    std::variant<StreamEvent, std::string> entry =
        std::holds_alternative<std::string>(rec.entry)
            ? std::variant<StreamEvent, std::string>(std::get<std::string>(std::move(rec.entry)))
            : std::variant<StreamEvent, std::string>(decode_event(std::get<journal::Envelope>(std::move(rec.entry))));
    auto checked = check_envelope(std::move(entry), r.stream, rec.line);
    if (!r.filter) {
      if (checked && checked->known()) out.push_back(EventLine{std::move(*checked), std::move(rec.raw)});
      else out.push_back(EventLine{std::nullopt, std::move(rec.raw)});
      continue;
    }
    if (!checked) return std::move(checked).error();
    if (!checked->known()) continue;
    const auto& env = checked->envelope;
    if (journal::filter::admits(*r.filter, env.source, env.kind, env.phase, env.labels))
      out.push_back(EventLine{std::move(*checked), std::move(rec.raw)});
  }
  return out;
}

std::chrono::sys_time<std::chrono::milliseconds> now_utc_millis() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

}  // namespace korvel::stream
