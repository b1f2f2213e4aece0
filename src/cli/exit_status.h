// Commands that end the program with a status of their own (exec ends with the remote command's)
// return it as an error value, so the entry point stays the one place that ends the run.
#pragma once

#include <string>

#include "base/error.h"

namespace ovra::cli {

// An error that makes the program end with `status` (0..255); `text`, when not empty, is printed
// as the usual "Error: " line first.
Error exitWith(int status, std::string text = {});

// The status the program ends with for `err`: 0 for no error, the status given to exitWith, else 1.
int exitStatusOf(const Error& err);
// Whether `err` was made by exitWith (its status is the command's own, whatever its value).
bool isExitStatus(const Error& err);

// What the entry point does with a command's result: the "Error: %v" line on standard error
// (not for an exitWith without text), and the status to end with.
int reportResult(const Error& err);

}  // namespace ovra::cli
