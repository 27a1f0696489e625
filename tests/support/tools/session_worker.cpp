// A child for the session store tests. One mode per run:
//   bump TOKEN N        N times: take the session lock, read the record, add one to its label
//                       "n", store it, release the lock
//   hold TOKEN MS       hold the session lock for MS ms; prints "locked" once held
//   start-time          print this process's start time, then sleep until killed
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "workspace/liveness.hpp"
#include "workspace/session_store.hpp"

namespace ws = korvel::workspace;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "bump" && argc == 4) {
    const long n = std::strtol(argv[3], nullptr, 10);
    for (long i = 0; i < n; ++i) {
      auto lock = ws::lock_session(argv[2]);
      if (!lock) {
        std::fprintf(stderr, "%s\n", lock.error().fmt().c_str());
        return 1;
      }
      auto record = ws::read_session_record(argv[2]);
      if (!record) {
        std::fprintf(stderr, "%s\n", record.error().fmt().c_str());
        return 1;
      }
      auto& count = record->labels["n"];
      count = std::to_string(std::strtol(count.c_str(), nullptr, 10) + 1);
      if (auto st = ws::store_session_record(*record); !st) {
        std::fprintf(stderr, "%s\n", st.error().fmt().c_str());
        return 1;
      }
    }
    return 0;
  }
  if (mode == "hold" && argc == 4) {
    auto lock = ws::lock_session(argv[2]);
    if (!lock) {
      std::fprintf(stderr, "%s\n", lock.error().fmt().c_str());
      return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10)));
    return 0;
  }
  if (mode == "start-time") {
    auto t = ws::current_owner_started();
    std::printf("%llu\n", t ? static_cast<unsigned long long>(*t) : 0ULL);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  std::fprintf(stderr, "usage: session_worker bump TOKEN N | hold TOKEN MS | start-time\n");
  return 2;
}
