// The Windows command interpreter's (cmd.exe) reading of a batch file's path: the text to give it
// so that it runs that very file. Text logic over two questions put to the system, so that it is
// built and tested on both targets.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace census::process {

// What the system says of a path; nullopt where it gives no answer. On Windows: GetFullPathNameW
// and GetShortPathNameW.
struct PathQueries {
  std::function<std::optional<std::string>(const std::string&)> full_path;
  std::function<std::optional<std::string>(const std::string&)> short_path;
};

// Whether `path` is in the verbatim form, "\\?\..." (not normalised by the system).
bool IsVerbatimPath(std::string_view path);

// The first element of the interpreter's command line for the batch file at the absolute path
// `path` (without the double quotes around it).
//
// The interpreter can't run a file by a "\\?\" path, and a verbatim path is not normalised where
// its plain form is ("\\?\C:\tools.\x.bat" names a folder "tools.", "C:\tools.\x.bat" names
// "C:\tools\x.bat"). So a "\\?\X:\..." or "\\?\UNC\server\share\..." path loses its prefix
// ("X:\...", "\\server\share\...") only where the system's full path of that plain form is the
// plain form itself; else the plain form of its short (8.3) path, where that one holds; else the
// path stays verbatim, which the interpreter refuses to run rather than run another file. Other
// paths keep their form.
//
// Each '%' is then written as "%%cd:~,%": the interpreter expands "%cd:~,%" to nothing and the '%'
// before it then pairs with no later one, so it stays literal where a bare "%NAME%" would be
// expanded even between quotes. A path with neither comes back unchanged.
std::string WindowsInterpreterPath(std::string_view path, const PathQueries& system);

}  // namespace census::process
