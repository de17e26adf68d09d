// Compiled with the build's own definitions: stops a build for a target
// where they leave file offsets or times at 32 bits, so that a file past
// 4 GiB could not be sized or read and log times would wrap in 2038.
#include <sys/types.h>

#include <ctime>

static_assert(sizeof(off_t) == 8, "off_t must be 64-bit");
static_assert(sizeof(time_t) == 8, "time_t must be 64-bit");
