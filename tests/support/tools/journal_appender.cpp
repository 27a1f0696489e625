// Appends events to one journal stream for the load tests and acknowledges each on stdout:
//   journal_appender STREAM WRITER COUNT        appends COUNT events, printing "ok SEQ WRITER I"
//   journal_appender STREAM WRITER torn         takes the stream's lock, writes half a record
//                                               and dies holding it, as a crashed writer would
// KORVEL_HOME names the home directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "journal/bus.hpp"
#include "stream/stream.hpp"

using namespace korvel;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: journal_appender STREAM WRITER COUNT|torn\n");
    return 64;
  }
  const std::string writer = argv[2];
  auto s = stream::open(argv[1]);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().fmt().c_str());
    return 2;
  }
  if (std::string(argv[3]) == "torn") {
    int fd = ::open(s->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 3;
    if (!journal::heal_torn_tail(fd, s->path.string())) return 4;
    const std::string half = "{\"v\":1,\"ts\":\"2026-01-01T00:00:00.000Z\",\"stream\":\"" + s->name + "\",\"se";
    if (::write(fd, half.data(), half.size()) != static_cast<ssize_t>(half.size())) return 5;
    ::raise(SIGKILL);
    return 6;
  }
  const long count = std::strtol(argv[3], nullptr, 10);
  for (long i = 0; i < count; ++i) {
    journal::Value payload = journal::Value::object();
    payload.set("writer", journal::Value(writer));
    payload.set("i", journal::Value(i));
    auto r = journal::record_event(s->bus, journal::EventKind::Push, journal::Phase::Development, std::move(payload), {});
    if (auto* failure = std::get_if<journal::RecordError>(&r)) {
      std::fprintf(stderr, "korvel: warning: %s\n", failure->message().c_str());
      return 1;
    }
    std::printf("ok %llu %s %ld\n", static_cast<unsigned long long>(std::get<journal::Envelope>(r).seq),
                writer.c_str(), i);
    std::fflush(stdout);
  }
  return 0;
}
