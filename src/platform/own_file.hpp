#pragma once
// Files the program keeps under its home, opened and read without following a symbolic link in
// the last component: a link planted there cannot turn a write, or a read shown to the user, into
// one of a file outside the home.

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/read_file.hpp"

namespace korvel::platform {

// open_cloexec with O_NOFOLLOW: the descriptor, or the errno value as a negative number (ELOOP
// for a link).
int open_own_file(const std::filesystem::path& path, int flags, unsigned mode = 0666);
// The text of an opening's errno value; ELOOP says the file is a link, and what to do.
std::string open_failure_text(int err);
// The whole file as read_file reads it, except that a link in its place is refused (a System
// refusal with ELOOP, whose reason() names the link).
FileRead read_own_file(const std::filesystem::path& file, const FileKind& kind);
// What a file of this mode is, as "a regular file", "a FIFO", "a character device", ...
std::string_view type_of(mode_t mode);
// Whether the refusal is that of a link in the file's place.
inline bool refused_as_link(const FileRead& r) { return r.refusal == FileRead::Refusal::System && r.error == ELOOP; }

}  // namespace korvel::platform
