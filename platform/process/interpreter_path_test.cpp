// The path of a batch file as the Windows command interpreter is given it: the "\\?\" prefixes
// taken off where the plain form names the same file, and every '%' written to stay literal, as
// text on both targets, with the system's answers played by a table.
#include "platform/process/interpreter_path.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace census::process {
namespace {

// The system's answers: a full path is the path itself unless `full` says otherwise (nullopt: the
// call fails); a short path is what `short_paths` holds, and the call fails for any other.
struct FakeSystem {
  std::map<std::string, std::optional<std::string>> full;
  std::map<std::string, std::string> short_paths;

  PathQueries Queries() const {
    return {[this](const std::string& p) -> std::optional<std::string> {
              auto it = full.find(p);
              return it == full.end() ? std::optional<std::string>(p) : it->second;
            },
            [this](const std::string& p) -> std::optional<std::string> {
              auto it = short_paths.find(p);
              if (it == short_paths.end()) return std::nullopt;
              return it->second;
            }};
  }
};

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
  const FakeSystem reads_every_path_as_it_stands;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(WindowsInterpreterPath(c.path, reads_every_path_as_it_stands.Queries()), c.want);
  }
}

// A verbatim path whose plain form the system reads as another path ("tools." as "tools") is given
// as the plain form of its short path where that one holds, and otherwise stays verbatim (the
// interpreter then runs nothing), never as the plain form that names another file.
TEST(WindowsInterpreterPath, KeepsToTheFileOfAVerbatimPathWhosePlainFormNamesAnother) {
  const std::string dotted = R"(\\?\C:\tools.\nodetool.bat)";
  const std::string dotted_plain = R"(C:\tools.\nodetool.bat)";
  const std::string other_file = R"(C:\tools\nodetool.bat)";
  const struct {
    const char* what;
    std::string path;
    FakeSystem system;
    std::string want;
  } cases[] = {
      {"a short path that reads as it stands", dotted,
       {{{dotted_plain, other_file}}, {{dotted, R"(\\?\C:\TOOLS~1\nodetool.bat)"}}},
       R"(C:\TOOLS~1\nodetool.bat)"},
      {"a short path of the UNC form", R"(\\?\UNC\server\share\tools.\nodetool.bat)",
       {{{R"(\\server\share\tools.\nodetool.bat)", R"(\\server\share\tools\nodetool.bat)"}},
        {{R"(\\?\UNC\server\share\tools.\nodetool.bat)", R"(\\?\UNC\server\share\TOOLS~1\nodetool.bat)"}}},
       R"(\\server\share\TOOLS~1\nodetool.bat)"},
      {"a volume without short names: the short path is the path", dotted,
       {{{dotted_plain, other_file}}, {{dotted, dotted}}}, dotted},
      {"the short path call fails", dotted, {{{dotted_plain, other_file}}, {}}, dotted},
      {"a short path whose plain form names another file too", dotted,
       {{{dotted_plain, other_file}, {R"(C:\TOOLS.~1\nodetool.bat)", R"(C:\TOOLS~1\nodetool.bat)"}},
        {{dotted, R"(\\?\C:\TOOLS.~1\nodetool.bat)"}}},
       dotted},
      {"a short path without the prefix is not taken", dotted,
       {{{dotted_plain, other_file}}, {{dotted, R"(C:\TOOLS~1\nodetool.bat)"}}}, dotted},
      {"the full path call fails for the plain form", dotted, {{{dotted_plain, std::nullopt}}, {}},
       dotted},
      {"a trailing space, kept by the verbatim form only", R"(\\?\C:\tools\nodetool.bat )",
       {{{R"(C:\tools\nodetool.bat )", R"(C:\tools\nodetool.bat)"}}, {}},
       R"(\\?\C:\tools\nodetool.bat )"},
      {"a slash, a separator in the plain form only", R"(\\?\C:\a/b\nodetool.bat)",
       {{{R"(C:\a/b\nodetool.bat)", R"(C:\a\b\nodetool.bat)"}}, {}}, R"(\\?\C:\a/b\nodetool.bat)"},
      {"a '%' in a path that stays verbatim", R"(\\?\C:\50%.\nodetool.bat)",
       {{{R"(C:\50%.\nodetool.bat)", R"(C:\50%\nodetool.bat)"}}, {}},
       R"(\\?\C:\50%%cd:~,%.\nodetool.bat)"},
      {"a '%' in a short path", R"(\\?\C:\%OS%.\nodetool.bat)",
       {{{R"(C:\%OS%.\nodetool.bat)", R"(C:\%OS%\nodetool.bat)"}},
        {{R"(\\?\C:\%OS%.\nodetool.bat)", R"(\\?\C:\%OS%~1\nodetool.bat)"}}},
       R"(C:\%%cd:~,%OS%%cd:~,%~1\nodetool.bat)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(WindowsInterpreterPath(c.path, c.system.Queries()), c.want);
  }
}

}  // namespace
}  // namespace census::process
