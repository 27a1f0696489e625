// Examining many identities at once: one worker per usable processor (never more than there
// are identities), each taking the next identity from a shared counter.

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "git/native.hpp"
#include "git/read_cache.hpp"
#include "platform/system.hpp"
#include "vcs/recoverable.hpp"

namespace korvel::vcs {

namespace {

using Slot = std::pair<std::size_t, Result<Examination>>;

Result<Examination> examine_in_scope(const std::string& key, const ExaminationContext& context) {
  Result<Examination> result = Error::InvalidInput("not examined");
  {
    // Native answers and memoized git answers for this identity only; the scope restores the
    // thread's flag and forgets the answers when it closes.
    git::NativeScope scope;
    result = examine_identity(key, context);
  }
  git::native::clear_thread_caches();
  return result;
}

void examination_worker(const std::vector<std::string>& keys, const ExaminationContext& context,
                        std::atomic<std::size_t>& next, std::vector<Slot>& out, std::exception_ptr& fault) {
  try {
    for (;;) {
      std::size_t index = next.fetch_add(1);
      if (index >= keys.size()) return;
      out.emplace_back(index, examine_in_scope(keys[index], context));
    }
  } catch (...) {
    fault = std::current_exception();
  }
}

}  // namespace

unsigned examination_workers(std::size_t keys, unsigned processors) {
  if (processors == 0) processors = 1;
  return static_cast<unsigned>(std::min<std::size_t>(keys, processors));
}

std::vector<Result<Examination>> examine_identities(const std::vector<std::string>& keys,
                                                    const ExaminationContext& context,
                                                    std::optional<unsigned> workers) {
  unsigned count = examination_workers(keys.size(), workers ? *workers : platform::usable_hardware_threads());
  std::vector<Result<Examination>> results;
  results.reserve(keys.size());
  if (count < 2) {
    for (const auto& key : keys) results.push_back(examine_in_scope(key, context));
    return results;
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::vector<Slot>> lists(count);
  std::vector<std::exception_ptr> faults(count);
  {
    std::vector<std::jthread> threads;
    threads.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i)
        threads.emplace_back(examination_worker, std::cref(keys), std::cref(context), std::ref(next),
                             std::ref(lists[i]), std::ref(faults[i]));
    } catch (...) {
      // A worker that cannot be started: stop handing out identities, join the others, and end
      // the invocation with the fault.
      next.store(keys.size());
      threads.clear();
      throw;
    }
  }  // every worker is joined here
  for (auto& fault : faults)
    if (fault) std::rethrow_exception(fault);
  std::vector<Slot> all;
  for (auto& list : lists)
    for (auto& slot : list) all.push_back(std::move(slot));
  std::sort(all.begin(), all.end(), [](const Slot& a, const Slot& b) { return a.first < b.first; });
  for (auto& slot : all) results.push_back(std::move(slot.second));
  return results;
}

}  // namespace korvel::vcs
