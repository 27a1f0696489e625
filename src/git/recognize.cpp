#include "git/recognize.hpp"

namespace korvel::git {

// The native readers own the word-for-word shapes they can answer; the runner only asks.
std::optional<native_objects::NativeQuestion> answer_natively(const std::vector<std::string>& args) {
  return native_objects::recognize_question(args);
}

}  // namespace korvel::git
