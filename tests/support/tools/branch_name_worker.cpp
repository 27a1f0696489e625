// A child for the free branch name tests: plays the part of session open between choosing a
// free name and storing its session. Usage: branch_name_worker CHECKOUT NAME HOLD_MS
// Resolves CHECKOUT through the registry, takes the branch-name lock of its identity, picks the
// first free name for NAME, prints it, waits HOLD_MS (the placement), then cuts that branch in
// the checkout and lets the lock go.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "git/runner.hpp"
#include "registry/repository_resolve.hpp"
#include "registry/store.hpp"
#include "workspace/free_names.hpp"

namespace {

int fail(const korvel::Error& e) {
  std::fprintf(stderr, "%s\n", e.fmt().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: branch_name_worker CHECKOUT NAME HOLD_MS\n");
    return 2;
  }
  const std::string checkout = argv[1];
  const std::string name = argv[2];
  auto reg = korvel::registry::load();
  if (!reg) return fail(reg.error());
  auto resolved = korvel::registry::resolve_repository(*reg, checkout);
  if (!resolved) return fail(resolved.error());
  auto lock = korvel::workspace::lock_branch_names(resolved->identity);
  if (!lock) return fail(lock.error());
  auto chosen = korvel::workspace::free_branch_name(*reg, *resolved, resolved->checkout, name, name);
  if (!chosen) return fail(chosen.error());
  std::printf("%s\n", chosen->c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(argv[3], nullptr, 10)));
  auto cut = korvel::git::run_git_checked({"branch", *chosen}, resolved->checkout);
  if (!cut) return fail(cut.error());
  return 0;
}
