#ifndef PAYLOAD_TESTING_EARLY_FILES_H_
#define PAYLOAD_TESTING_EARLY_FILES_H_

#include <cstddef>
#include <functional>
#include <utility>

#include "pipeline/tree_pipeline.h"

namespace payload::fstest {

// A run's bound on its early files, and what hears of each (from a worker,
// one at a time).
class EarlyFiles final : public TreeRunObserver {
 public:
  EarlyFiles(size_t max, std::function<void(size_t)> done)
      : max_(max), done_(std::move(done)) {}
  size_t max_early_files() const override { return max_; }
  void EarlyFileDone(size_t early) override {
    if (done_) done_(early);
  }

 private:
  const size_t max_;
  const std::function<void(size_t)> done_;
};

}  // namespace payload::fstest

#endif  // PAYLOAD_TESTING_EARLY_FILES_H_
