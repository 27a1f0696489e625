/*
 * Chooses the source that answers whether work has landed: the one in g_source if set, else the
 * program's, else one that refuses each question with an error. Both pointers are borrowed, so the
 * objects must outlive their use.
 */
#include "release/work_status_source.hpp"

#include <fmt/format.h>

#include "text/quote.hpp"

namespace korvel::release {

namespace {

const WorkStatusSource* g_source = nullptr;
const WorkStatusSource* g_program = nullptr;

// In place of a program's source that was never put in.
class NoWorkStatus final : public WorkStatusSource {
 public:
  Result<WorkStatus> assemble(const registry::Registry&, const std::string& reference,
                              const host::HostFactory*) const override {
    return Error::InvalidInput(
        fmt::format("nothing here can say whether the work {} names landed", text::quoted(reference)));
  }
};

}  // namespace

// Setting either pointer to null uncovers the next choice, and a caller always gets a usable
// reference.
const WorkStatusSource& work_status_source() {
  static const NoWorkStatus none;
  if (g_source) return *g_source;
  return g_program ? *g_program : none;
}

void set_work_status_source(const WorkStatusSource* source) { g_source = source; }

void set_program_work_status_source(const WorkStatusSource* source) { g_program = source; }

}  // namespace korvel::release
