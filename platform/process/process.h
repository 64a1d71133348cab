// Finding an executable on the search path and running it to its end with standard output and
// standard error captured together, in arrival order.
#pragma once

#include <string>
#include <vector>

#include "platform/common/error.h"

namespace census::process {

struct LookupResult {
  std::string path;  // the file to run; empty on failure
  MaybeError err;
};

// Looks `name` up: a name with a directory part is tested where it stands, any other name is
// searched for in the directories of the search path, in their order. The search path and (on
// Windows) the extension list are read anew at every call.
LookupResult LookPath(const std::string& name);

// A program to run. Making one starts nothing; a failed lookup is kept and reported by the run.
struct Command {
  std::string name;               // the program as the caller named it
  std::vector<std::string> argv;  // the child's argument vector: `name`, then the arguments
  std::string path;               // the file to start: the lookup's result, or `name` itself
  MaybeError lookup_err;          // the failed lookup of a bare name, if any
};

// Records `name` and the argument vector; a name without a directory part is looked up at once.
Command MakeCommand(std::string name, std::vector<std::string> args);

struct RunResult {
  std::string output;  // every byte the child (and whatever inherited its output) wrote
  MaybeError err;  // absent exactly when the child started, exited with 0 and was read to the end
};

// Starts the command with standard input from the null device and one pipe as both standard
// output and standard error, waits for it to end and for its output to end, and returns the
// bytes together with the outcome.
RunResult CombinedOutput(const Command& command);

// The argument list as error texts show it: "[" + the elements joined by single spaces + "]".
std::string ListForm(const std::vector<std::string>& args);

}  // namespace census::process
