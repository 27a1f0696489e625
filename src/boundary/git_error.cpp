/*
 * Turns libgit2's last recorded error into one line of text, so it must be called before another
 * libgit2 call replaces that error.
 */
#include "boundary/git_error.hpp"

#include <git2.h>
#include <fmt/format.h>

namespace korvel::boundary {

std::string git_error_text(int code) {
  const git_error* e = git_error_last();
  std::string text = e && e->message ? e->message : "unknown error";
  if (e && e->klass != GIT_ERROR_NONE) text += fmt::format("; class={}", e->klass);
  if (code < 0) text += fmt::format("; code={}", code);
  return text;
}

}  // namespace korvel::boundary
