// Window-size change notification (SIGWINCH) delivered to a waiting thread.
#pragma once

#include <memory>

#include "base/error.h"
#include "term/cancel.h"

namespace ovra::term {

// While it exists, window-size changes are recorded; several changes before a wait count as one,
// like a notification channel of capacity 1. Destroying it is the release step: the previous
// disposition of SIGWINCH is put back. Only one exists at a time.
class ResizeSignal {
 public:
  static Result<std::unique_ptr<ResizeSignal>> setup();
  ~ResizeSignal();

  // True when the window size changed; false once `cancel` fired.
  bool wait(const Cancel& cancel);

 private:
  ResizeSignal() = default;
};

}  // namespace ovra::term
