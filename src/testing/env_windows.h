// setenv and unsetenv for the tests in the Windows build, on the C runtime's own environment
// (the one getenv reads). Windows keeps no empty variables there: setting "" removes the variable.
#pragma once

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
