// Preloaded by stripped_report_test.py: every digest update fails, so the
// tool's first hashed byte fails its check and the fatal report is written.
#include <stddef.h>

int EVP_DigestUpdate(void* context, const void* data, size_t size) {
  (void)context;
  (void)data;
  (void)size;
  return 0;
}
