// Helpers for tests that run the fake node tool: installing a copy under a chosen name and
// changing the test process's own environment for the span of a case.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/program.h"

#ifdef _WIN32
#include "platform/common/win32_text.h"
#else
#include <cstdlib>
#endif

namespace census::testing {

// Copies the fake node tool into `dir` as `name` (plus ".exe" on Windows) and returns its path.
inline std::string InstallFakeNodetool(const std::string& dir,
                                       const std::string& name = "nodetool") {
#ifdef _WIN32
  std::string to = dir + "\\" + name + ".exe";
#else
  std::string to = dir + "/" + name;
#endif
  auto u8 = [](const std::string& s) {
    return std::filesystem::path(std::u8string(s.begin(), s.end()));
  };
  std::filesystem::copy_file(u8(ProgramPath("fake_nodetool")), u8(to),
                             std::filesystem::copy_options::overwrite_existing);
  return to;
}

// Sets (a value) or removes (nullopt) a variable of this process's environment, and puts the old
// state back when it goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    old_ = Get(name_);
    Set(name_, value);
  }
  ~ScopedEnv() { Set(name_, old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  static std::optional<std::string> Get(const std::string& name) {
    std::wstring wname = Widen(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring value(n, L'\0');
    value.resize(GetEnvironmentVariableW(wname.c_str(), value.data(), n));
    return Narrow(value);
  }
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    std::wstring wvalue = value ? Widen(*value) : std::wstring();
    SetEnvironmentVariableW(Widen(name).c_str(), value ? wvalue.c_str() : nullptr);
  }
#else
  static std::optional<std::string> Get(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  }
  static void Set(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
#endif

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace census::testing
