/* Linked into every executable of the sanitized build (scripts/sanitize). With GCC the
 * undefined-behaviour runtime is a library of its own beside the address sanitizer's, and it
 * writes its reports to standard error whatever log_path says; a child whose error output a test
 * throws away would hide one. So each report is also written, one line, to
 * $KORVEL_SANITIZE_LOGS/report.<program>.ubsan.<pid>, where the script looks for reports. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void __ubsan_get_current_report_data(const char** kind, const char** message, const char** file,
                                     unsigned* line, unsigned* column, char** address);

void __ubsan_on_report(void) {
  const char* dir = getenv("KORVEL_SANITIZE_LOGS");
  if (dir == NULL || *dir == '\0') return;
  const char *kind = "", *message = "", *file = "";
  unsigned line = 0, column = 0;
  char* address = NULL;
  __ubsan_get_current_report_data(&kind, &message, &file, &line, &column, &address);
  const char* program = strrchr(program_invocation_name, '/');
  program = program ? program + 1 : program_invocation_name;
  char path[4096];
  snprintf(path, sizeof path, "%s/report.%s.ubsan.%ld", dir, program, (long)getpid());
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  dprintf(fd, "%s:%u:%u: runtime error (%s): %s\n", file ? file : "?", line, column, kind, message);
  close(fd);
}
