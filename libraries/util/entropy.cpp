// Random bytes from the system's random device.
#include "vds/util.h"

#include <fcntl.h>
#include <unistd.h>

// One read may deliver fewer bytes than asked, so up to four are made; a total still short gives
// -1 with buf partly filled.
int lutil_entropy(unsigned char *buf, size_t nbytes) {
  if (nbytes == 0) return 0;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t have = 0;
  for (int reads = 0; reads < 4 && have < nbytes; reads++) {
    ssize_t n = read(fd, buf + have, nbytes - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  return have < nbytes ? -1 : 0;
}
