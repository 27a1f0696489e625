// libgit2's TLS streams, which korvel never opens: every remote is reached by a git child, and
// libgit2 only reads repositories on this machine. The archive's own streams parse the system's
// whole certificate bundle when libgit2 starts, which took longer than starting a git process and
// was most of the fixed cost of every command that reads a repository in process. These take their
// place; a stream asked for anyway fails the way libgit2 reports a failure.

#include <git2/errors.h>

extern "C" {

struct git_stream;

namespace {
int unavailable() {
  git_error_set_str(GIT_ERROR_SSL, "TLS is not available in korvel's own repository reads");
  return -1;
}
}  // namespace

int git_mbedtls_stream_global_init(void) { return 0; }
int git_mbedtls__set_cert_location(const char*, const char*) { return unavailable(); }
int git_mbedtls_stream_new(git_stream** out, const char*, const char*) {
  if (out != nullptr) *out = nullptr;
  return unavailable();
}
int git_mbedtls_stream_wrap(git_stream** out, git_stream*, const char*) {
  if (out != nullptr) *out = nullptr;
  return unavailable();
}

}  // extern "C"
