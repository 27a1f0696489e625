/*
 * Turns an error's kind into the text a user sees and the exit code of the process, and builds the
 * errors for failed system operations. The printed text is the kind's prefix followed by the
 * message. The builders for file errors all end in one function, which makes them invalid input
 * and so gives them exit code 2.
 */
#include "error/error.hpp"

#include <cstring>

namespace korvel {

std::string_view kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotImplemented: return "";
    case ErrorKind::GateFailed: return "gate failed: ";
    case ErrorKind::InvalidInput: return "invalid input: ";
    case ErrorKind::SyncConflict: return "sync conflict: ";
    case ErrorKind::RequiredCheckFailed: return "required check failed: ";
    case ErrorKind::ChecksUnsettled: return "checks unsettled: ";
    case ErrorKind::PushRejected: return "push rejected: ";
    case ErrorKind::HostPrerequisiteMissing: return "host prerequisite missing: ";
    case ErrorKind::PushedMergePathUnverified: return "pushed, merge path unverified: ";
    case ErrorKind::PublicationCancelled: return "publication cancelled: ";
    case ErrorKind::PoolExhausted: return "pool exhausted: ";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "";
}

int exit_code_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotImplemented: return 70;
    case ErrorKind::InvalidInput: return 2;
    case ErrorKind::SyncConflict: return 3;
    case ErrorKind::PublicationCancelled: return 75;
    case ErrorKind::PoolExhausted: return 4;
    // The kinds not listed, such as GateFailed and PushRejected, share code 1; a new kind lands
    // here too unless it is given its own case.
    default: return 1;
  }
}

std::string Error::fmt() const {
  // For this kind the message is just the name of what is missing, so the sentence is completed
  // here; its prefix is empty.
  if (kind_ == ErrorKind::NotImplemented) {
    return message_ +
           " is not implemented yet: this build of korvel is interface-only (the approved contract is in "
           "docs/contract.md)";
  }
  std::string out(kind_prefix(kind_));
  out += message_;
  return out;
}

int Error::exit_code() const { return exit_code_of(kind_); }

namespace error {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text it chose (maybe not buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

Error io_error(std::string_view operation, std::string_view path, const std::error_code& failure) {
  // In these two categories the value is an errno number and gets the same wording as
  // io_error_errno. In another category the number means something else, so its own message is
  // used.
  std::string reason = failure.category() == std::system_category() || failure.category() == std::generic_category()
                           ? os_error_text(failure.value())
                           : failure.message();
  return io_error_owned(path, operation, reason);
}

Error io_error_errno(std::string_view operation, std::string_view path, int err) {
  return io_error_owned(path, operation, os_error_text(err));
}

// Takes the path first and the operation second, the reverse of the two functions above; as both
// are string views, a swap would compile unnoticed.
Error io_error_owned(std::string_view path, std::string_view operation, std::string_view reason) {
  std::string m = "cannot ";
  m += operation;
  m += ' ';
  m += path;
  m += ": ";
  m += reason;
  return Error::InvalidInput(std::move(m));
}

}  // namespace error
}  // namespace korvel
