// UTF-8 <-> UTF-16 conversion for the wide-character Windows calls (Windows builds only).
#pragma once
#ifdef _WIN32

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace census {

// Bytes that are not valid UTF-8 become U+FFFD.
inline std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Lone surrogates become U+FFFD.
inline std::string Narrow(std::wstring_view w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for an error code: in US English where the system has it, else in its default
// language, else "winapi error #" and the code; line breaks at its end removed.
inline std::string SystemMessage(DWORD code) {
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, lang, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring w = n ? std::wstring(text, n) : std::wstring();
    if (text) LocalFree(text);
    if (n == 0) continue;
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r')) w.pop_back();
    return Narrow(w);
  }
  return "winapi error #" + std::to_string(code);
}

// The system's answer for `path` from one of its path calls that fill a buffer (`call(path,
// buffer, size)`: the length written, or the size needed when the buffer is too small, or 0 on a
// failure); nullopt when it gives none.
template <typename Call>
std::optional<std::string> PathCallAnswer(std::string_view path, Call&& call) {
  const std::wstring wide = Widen(path);
  DWORD n = call(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring answer(n, L'\0');
  n = call(wide.c_str(), answer.data(), static_cast<DWORD>(answer.size()));
  if (n == 0 || n >= answer.size()) return std::nullopt;
  answer.resize(n);
  return Narrow(answer);
}

// GetFullPathNameW: the absolute, normalised form of a path.
inline std::optional<std::string> SystemFullPath(const std::string& path) {
  return PathCallAnswer(path, [](const wchar_t* in, wchar_t* out, DWORD size) {
    return GetFullPathNameW(in, size, out, nullptr);
  });
}

// GetShortPathNameW: the short (8.3) form of the path of an existing entry.
inline std::optional<std::string> SystemShortPath(const std::string& path) {
  return PathCallAnswer(path, [](const wchar_t* in, wchar_t* out, DWORD size) {
    return GetShortPathNameW(in, out, size);
  });
}

}  // namespace census

#endif  // _WIN32
