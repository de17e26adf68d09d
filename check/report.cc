#include "check/report.h"

namespace payload {

bool IsClean(const VerifyCounts& counts, bool checked_nothing, bool strict) {
  const bool problems = counts.failed + counts.missing + counts.moved > 0;
  const bool extras = counts.unlisted + counts.skipped > 0;
  return !problems && !checked_nothing && !(strict && extras);
}

}  // namespace payload
