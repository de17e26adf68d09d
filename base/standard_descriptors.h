#ifndef PAYLOAD_BASE_STANDARD_DESCRIPTORS_H_
#define PAYLOAD_BASE_STANDARD_DESCRIPTORS_H_

#include "base/error.h"

namespace payload {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file the program opens later takes one of them (and so receives its
// diagnostics, or is read as its input). A closed input is opened for
// writing and a closed output for reading, so that using one still fails as
// it would have. Call first in main, before anything is opened. Fails, with
// open's errno, when one of them cannot be opened; the program then stops.
Status OpenClosedStandardDescriptors();

}  // namespace payload

#endif  // PAYLOAD_BASE_STANDARD_DESCRIPTORS_H_
