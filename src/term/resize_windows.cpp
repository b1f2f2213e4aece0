// Windows sends a console program no window-size notification, so a session keeps the size it
// started with: the watcher only waits for the end of the session.
#include "term/resize.h"

#include <windows.h>

namespace ovra::term {

Result<std::unique_ptr<ResizeSignal>> ResizeSignal::setup() {
  return std::unique_ptr<ResizeSignal>(new ResizeSignal());
}

ResizeSignal::~ResizeSignal() = default;

bool ResizeSignal::wait(const Cancel& cancel) {
  if (!cancel.cancelled()) ::WaitForSingleObject(static_cast<HANDLE>(cancel.event()), INFINITE);
  return false;
}

}  // namespace ovra::term
