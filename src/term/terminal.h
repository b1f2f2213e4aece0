// The local console: whether a descriptor is a terminal, its size, and raw mode with the previous
// mode restored on every way out of the process (normal return, exit, and signals that end it).
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"

namespace ovra::term {

bool isTerminal(int fd);

struct Size {
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};
// Columns and rows of the terminal's visible window.
Result<Size> getSize(int fd);

// Raw mode on a terminal: each byte is delivered as typed, with no echo, no line editing and no
// local handling of control keys (Ctrl+C arrives as byte 3, Ctrl+S/Ctrl+Q are not flow control),
// and output passed through as written (no line-feed translation): what the remote terminal
// sends is already processed.
//
// While a RawMode is active the saved mode is also put back when the process ends through exit()
// or through a signal that ends it (SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGSEGV, ...);
// such a signal still ends the process as it would have. A stop signal from outside (SIGTSTP,
// SIGTTIN, SIGTTOU) puts the saved mode back before the process stops, and SIGCONT switches to
// raw again, as long as the process is in the terminal's foreground. Only one RawMode is active
// at a time.
//
// The console's mode from before raw mode, as the platform keeps it.
struct SavedMode;
struct SavedModeDeleter {
  void operator()(SavedMode* m) const;
};

class RawMode {
 public:
  // Saves the current mode of `fd` and switches it to raw.
  static Result<RawMode> enable(int fd);

  RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(std::move(o.saved_)), active_(o.active_) {
    o.active_ = false;
    o.moved_ = true;
  }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode() {
    if (!moved_) restore();
  }

  // Puts the saved mode back (idempotent); reapply() switches to raw again (after a restore()).
  void restore() {
    if (!active_) return;
    active_ = false;
    putBack();
  }
  Error reapply();
  bool active() const { return active_; }

 private:
  RawMode(int fd, SavedMode* saved) : fd_(fd), saved_(saved) {}
  // Ends the platform's watch for ways out and puts the saved mode back.
  void putBack();
  int fd_ = -1;
  std::unique_ptr<SavedMode, SavedModeDeleter> saved_;
  bool active_ = false;
  bool moved_ = false;
};

}  // namespace ovra::term
