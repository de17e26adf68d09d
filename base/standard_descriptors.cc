#include "base/standard_descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace payload {

Status OpenClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lower ones are open by now, so the lowest free number is fd.
    const int flags = fd == STDIN_FILENO ? O_WRONLY : O_RDONLY;
    int opened;
    do {
      opened = ::open("/dev/null", flags | O_NOCTTY);
    } while (opened < 0 && errno == EINTR);
    if (opened != fd) {
      const int error = opened < 0 ? errno : 0;
      if (opened >= 0) ::close(opened);
      return Error{"cannot open /dev/null as descriptor " + std::to_string(fd),
                   error};
    }
  }
  return {};
}

}  // namespace payload
