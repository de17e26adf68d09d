#include "check/report.h"

#include <cerrno>

#include "files/readable_file.h"

namespace payload {

std::string UnreadReason(int error) {
  if (error == 0) return "cannot be read";
  // Not regular: a socket's or a device's open without a driver fails with
  // ENXIO, which no regular file's does.
  if (error == EINVAL || error == ENXIO) return OpenFailureText(EINVAL);
  return "cannot be read: " + OpenFailureText(error);
}

bool IsClean(const VerifyCounts& counts, bool checked_nothing, bool strict) {
  const bool problems = counts.failed + counts.missing + counts.moved > 0;
  const bool extras = counts.unlisted + counts.skipped > 0;
  return !problems && !checked_nothing && !(strict && extras);
}

}  // namespace payload
