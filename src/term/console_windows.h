// Shared by the Windows console files: bytes that reach the terminal reader without coming from
// the console's input buffer (a Ctrl+C delivered as a control event while in raw mode).
#pragma once

#include <windows.h>

#include <string>

namespace ovra::term::console {

// Appends bytes for the next readInput on the console and wakes it.
void inject(std::string_view bytes);
// Takes what was injected (empty when nothing was).
std::string takeInjected();
// Signalled while injected bytes wait; a reader waits on it beside the console handle.
HANDLE injectedEvent();

// True while raw mode is on (a Ctrl+C event is then a key for the ovra, not an interrupt).
bool rawActive();

// The VT bytes of one key event as Windows' virtual-terminal input produces them: UTF-8 for a
// character, escape sequences for cursor, editing and function keys (with xterm modifier codes).
// Key releases and keys that produce nothing (Shift alone) give "". `highSurrogate` carries the
// first half of a character outside the basic plane between two events.
std::string keyEventBytes(const KEY_EVENT_RECORD& k, wchar_t& highSurrogate);

}  // namespace ovra::term::console
