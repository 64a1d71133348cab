// The Windows command interpreter's (cmd.exe) reading of a batch file's path: the text to give it
// so that it runs that very file. Text logic alone, so it is built and tested on both targets.
#pragma once

#include <string>
#include <string_view>

namespace census::process {

// The first element of the interpreter's command line for the batch file at the absolute path
// `path` (without the double quotes around it). A "\\?\X:\..." path becomes "X:\..." and a
// "\\?\UNC\server\share\..." path becomes "\\server\share\...", since the interpreter can't run a
// file by a prefixed path; other paths keep their form. Each '%' is written as "%%cd:~,%": the
// interpreter expands "%cd:~,%" to nothing and the '%' before it then pairs with no later one, so
// it stays literal where a bare "%NAME%" would be expanded even between quotes. A path with
// neither comes back unchanged.
std::string WindowsInterpreterPath(std::string_view path);

}  // namespace census::process
