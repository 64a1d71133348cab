// The path of a batch file as the Windows command interpreter is given it: the "\\?\" prefixes
// taken off and every '%' written to stay literal, as text on both targets.
#include "platform/process/interpreter_path.h"

#include <gtest/gtest.h>

#include <string>

namespace census::process {
namespace {

TEST(WindowsInterpreterPath, WritesThePathSoThatTheInterpreterReadsItAsIs) {
  const struct {
    const char* path;
    std::string want;
  } cases[] = {
      // Nothing to change: the bytes come back as they are.
      {R"(C:\Program Files (x86)\Tools & more\nodetool.bat)",
       R"(C:\Program Files (x86)\Tools & more\nodetool.bat)"},
      {R"(\\server\share\tools\nodetool.cmd)", R"(\\server\share\tools\nodetool.cmd)"},
      {"", ""},
      // The two prefixed forms lose their prefix; "UNC" is read in any case.
      {R"(\\?\Z:\tmp\tools\nodetool.bat)", R"(Z:\tmp\tools\nodetool.bat)"},
      {R"(\\?\c:\nodetool.bat)", R"(c:\nodetool.bat)"},
      {R"(\\?\UNC\server\share\tools\nodetool.bat)", R"(\\server\share\tools\nodetool.bat)"},
      {R"(\\?\unc\server\share\nodetool.bat)", R"(\\server\share\nodetool.bat)"},
      // Prefixed paths of any other form, and other prefixes, stay as they are.
      {R"(\\?\Volume{0a1b2c3d-0000-0000-0000-100000000000}\tools\nodetool.bat)",
       R"(\\?\Volume{0a1b2c3d-0000-0000-0000-100000000000}\tools\nodetool.bat)"},
      {R"(\\?\GLOBALROOT\Device\HarddiskVolume2\nodetool.bat)",
       R"(\\?\GLOBALROOT\Device\HarddiskVolume2\nodetool.bat)"},
      {R"(\\?\UNCserver\share\nodetool.bat)", R"(\\?\UNCserver\share\nodetool.bat)"},
      {R"(\\?\C:nodetool.bat)", R"(\\?\C:nodetool.bat)"},
      {R"(\\.\C:\tools\nodetool.bat)", R"(\\.\C:\tools\nodetool.bat)"},
      // Each '%' is written as "%%cd:~,%": one, a pair around a variable's name, adjacent ones,
      // and ones at the start and end of a folder name.
      {R"(C:\100% tools\nodetool.bat)", R"(C:\100%%cd:~,% tools\nodetool.bat)"},
      {R"(C:\%OS%\nodetool.bat)", R"(C:\%%cd:~,%OS%%cd:~,%\nodetool.bat)"},
      {R"(C:\a%%b\nodetool.bat)", R"(C:\a%%cd:~,%%%cd:~,%b\nodetool.bat)"},
      {R"(C:\%cd\x%\n%.bat)", R"(C:\%%cd:~,%cd\x%%cd:~,%\n%%cd:~,%.bat)"},
      // Both rules at once.
      {R"(\\?\C:\%PATH%\nodetool.bat)", R"(C:\%%cd:~,%PATH%%cd:~,%\nodetool.bat)"},
      {R"(\\?\UNC\server\50%\nodetool.bat)", R"(\\server\50%%cd:~,%\nodetool.bat)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WindowsInterpreterPath(c.path), c.want);
  }
}

}  // namespace
}  // namespace census::process
