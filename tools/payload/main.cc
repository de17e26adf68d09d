#include <signal.h>

#include "base/standard_descriptors.h"
#include "files/fs_path.h"
#include "manifest/manifest_format.h"
#include "tools/payload/exit_callbacks.h"
#include "tools/payload/manifest_generator.h"

// Arguments are ignored: the tool always writes ./payload.json for ".".
// The exit status is 1 when the manifest was written, 0 otherwise.
int main() {
  if (!payload::OpenClosedStandardDescriptors()) return 0;
  // Over a file-size limit the manifest write must fail and be reported, not
  // end the process.
  ::signal(SIGXFSZ, SIG_IGN);
  payload::ExitCallbackRegistry registry;
  bool written;
  {
    const payload::FsPath output_path(payload::kManifestName);
    const payload::FsPath root(".");
    written = payload::BuildManifest(output_path, root);
  }
  return written ? 1 : 0;
}
