// A cancellation signal that blocking waits on descriptors can watch: once cancelled it stays
// cancelled, and every wait that includes it returns.
#pragma once

#include <atomic>
#include <cstddef>

#include "base/error.h"

namespace ovra::term {

// Returned by waits that ended because of cancellation.
extern const Error ErrCancelled;

class Cancel {
 public:
  Cancel();
  ~Cancel();
  Cancel(const Cancel&) = delete;
  Cancel& operator=(const Cancel&) = delete;

  void cancel();  // async-signal-safe, idempotent
  bool cancelled() const { return flag_.load(); }
#ifdef _WIN32
  // A manual-reset event (a HANDLE), signalled once cancelled.
  void* event() const { return event_; }
#else
  // Becomes readable once cancelled.
  int fd() const { return pipe_[0]; }
#endif

 private:
  std::atomic<bool> flag_{false};
#ifdef _WIN32
  void* event_ = nullptr;
#else
  int pipe_[2] = {-1, -1};
#endif
};

// Reads up to `n` bytes from `fd`, waiting until input is there or `cancel` fires. Returns the
// count (0 at end of input), ErrCancelled, or the read's error. The descriptor is left as it was
// (blocking or not).
Result<std::size_t> readInput(int fd, char* buf, std::size_t n, const Cancel& cancel);

// Writes all of `data` to `fd`, retrying after interruptions and short writes.
Error writeAll(int fd, const void* data, std::size_t n);

}  // namespace ovra::term
