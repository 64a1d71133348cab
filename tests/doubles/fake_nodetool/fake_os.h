// The few operating-system calls of the fake node tool, one file per platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fake_nodetool {

// The whole argument vector as UTF-8, program name first.
std::vector<std::string> Arguments(int argc, char** argv);
// The folder that holds the running executable.
std::string ExecutableDir();
// The value of an environment variable; nullopt when it is unset.
std::optional<std::string> Environment(const char* name);

// Writes all of `bytes` straight to the stream, without any buffer of the runtime's.
void WriteStdout(std::string_view bytes);
void WriteStderr(std::string_view bytes);

// Reads standard input to its end; nullopt when it cannot be read.
std::optional<uint64_t> CountStdin();
// True when `value` names a handle (Windows) or descriptor (POSIX) that this process inherited.
bool IsInherited(uint64_t value);

// Starts this program again with `args`, sharing standard output and standard error; does not
// wait for it.
void StartSelf(const std::vector<std::string>& args);

[[noreturn]] void Exit(uint32_t status);

}  // namespace fake_nodetool
