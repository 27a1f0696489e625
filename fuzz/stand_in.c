/* The stand-in gh and git of the fuzz targets over children's answers: whatever it is asked, it
   prints the file KORVEL_FUZZ_ANSWER names and exits 0. */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

int main(void) {
  const char* file = getenv("KORVEL_FUZZ_ANSWER");
  int fd = file ? open(file, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return 1;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(1, buf + done, (size_t)(n - done));
      if (w <= 0) return 1;
      done += w;
    }
  }
  return 0;
}
