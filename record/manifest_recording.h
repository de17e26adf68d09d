#ifndef PAYLOAD_RECORD_MANIFEST_RECORDING_H_
#define PAYLOAD_RECORD_MANIFEST_RECORDING_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "files/fs_path.h"
#include "pipeline/tree_pipeline.h"

namespace payload {

// Hears what a recording leaves out of its manifest, and how it goes. The
// calls come one at a time, with RecordManifest's ticks between them.
class RecordingListener {
 public:
  virtual ~RecordingListener() = default;
  // Once the walk is over, before any file is read: how many will be.
  virtual void Walked(size_t files_to_read) { (void)files_to_read; }
  // A file that gets no entry: kUnreadable (error the open's errno, 0 for
  // a read that failed) or kUnnamable. Told in the byte order of the paths
  // below the root, directories (DirectoryLeftOut) among them, a file
  // before a directory of the same path.
  virtual void FileLeftOut(std::string_view relative, FileOutcome outcome,
                           int error) = 0;
  // A directory that could not be listed, "" for the root itself: what it
  // holds gets no entry.
  virtual void DirectoryLeftOut(std::string_view relative) = 0;
  // Once each file of the tree is told, recorded or not: how many are.
  virtual void Told(size_t files) { (void)files; }
};

// The files that a recording writing output_path (relative to the directory
// open as output_base) must leave out: a regular file there now, under any
// name the tree gives it; and, with below_root (the output's path below the
// recorded root), that name and the output's staging files in its
// directory.
OwnFiles OwnFilesOfOutput(int output_base, const FsPath& output_path,
                          const std::optional<FsPath>& below_root);

// Walks and hashes the tree of the directory open as root_fd (an O_PATH
// descriptor will do) as options say, and hands the manifest's text, exactly
// as payload writes it, to sink as it is made, in pieces of about 256 KiB:
// the entries in path order, as each file and every file before it is
// known, so that neither the text nor every file's hash is held. sink returns
// false to stop the run: nothing more is read or given. The listener hears
// of every file and directory left out. Without tick, the run happens on
// this thread; with it, on a thread of its own while tick is called every
// period on this one, between the listener's calls. Returns the manifest's
// length (all of it, however much sink took), or the Error (code EMFILE or
// ENFILE, the message naming the limit) of a run that found too few descriptors
// for the least it needs, which then stopped. Throws std::bad_alloc when memory
// runs out, on any thread.
Result<uint64_t> RecordManifest(
    int root_fd, TreePipelineOptions options,
    const std::function<bool(std::string_view)>& sink,
    RecordingListener* listener, const std::function<void()>& tick = nullptr,
    std::chrono::milliseconds period = {});

}  // namespace payload

#endif  // PAYLOAD_RECORD_MANIFEST_RECORDING_H_
