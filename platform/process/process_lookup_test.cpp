// Lookup of an executable by name: the search path and its entries, the extension list on
// Windows, the execute bit on POSIX, names with a directory part and every failure text.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "tests/doubles/fake_nodetool/fake_nodetool.h"
#include "tests/support/program.h"

#ifdef _WIN32
#include "platform/common/win32_text.h"
#endif

namespace census::process {
namespace {

using census::testing::kNodetoolNotFound;
using census::testing::kNotFound;
using census::testing::MakeDir;
using census::testing::ScopedEnv;
using census::testing::TempDir;
using census::testing::WriteFile;
namespace fs = std::filesystem;

#ifdef _WIN32
// The separator that MakeEntries puts between folders, and the suffix that the Windows lookup
// appends from its built-in extension list when it finds a plain ".exe" file.
constexpr char kSep = '\\';
constexpr const char* kExeSuffix = ".exe";
#else
constexpr char kSep = '/';
constexpr const char* kExeSuffix = "";
#endif

// Scanning resumes after the inserted text, so a replacement that contains `from` is not replaced
// again: Replace("a\\b", "\\", "\\\\") yields "a\\\\b" and stops, where restarting at `pos` would
// loop forever.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Fills in "{root}" with the folder and "{qroot}" with the folder as a quoted name shows it.
std::string Expand(const std::string& pattern, const std::string& root) {
  // Example: root C:\T\x gives {root} = C:\T\x and {qroot} = C:\\T\\x, which matches a failure
  // text that quotes the name and doubles its backslashes.
  return Replace(Replace(pattern, "{qroot}", Replace(root, "\\", "\\\\")), "{root}", root);
}

// Makes each entry under `root`: a name ending in "/" is a folder, one ending in "*" a file with
// the execute bits set (POSIX), any other a plain file. Entries use "/" between folders.
void MakeEntries(const std::string& root, const std::vector<std::string>& entries) {
  // Taken by value because the trailing marker is popped off the copy.
  for (std::string entry : entries) {
    bool folder = entry.back() == '/';
    bool executable = entry.back() == '*';
    // For example, "a/nodetool*" becomes "a/nodetool" marked executable, and "a/" becomes the
    // folder "a".
    if (folder || executable) entry.pop_back();
    std::string path = root + kSep + Replace(entry, "/", std::string(1, kSep));
    if (folder) {
      MakeDir(path);
      continue;
    }
    // The parent is made first, so a single entry such as "a;b/nodetool.exe" also creates the
    // folder "a;b".
    MakeDir(path.substr(0, path.rfind(kSep)));
    WriteFile(path, "");
    if (executable) {
      fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add);
    }
  }
}

// Changes the working directory for the lifetime of the object, and the destructor returns to the
// directory that was current at construction.
class ScopedCurrentDir {
 public:
  explicit ScopedCurrentDir(const std::string& dir) : old_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

// Stands apart from "", which sets the variable to an empty value instead of leaving it unset.
constexpr std::nullopt_t kUnset = std::nullopt;

// Every string field except `title` and `pathext` goes through Expand, so it may hold {root} or
// {qroot}.
struct LookupCase {
  const char* title;
  std::vector<std::string> entries;    // made under a fresh folder, see MakeEntries
  std::optional<std::string> pathext;  // Windows only; nullopt leaves it unset
  std::optional<std::string> path;     // the search path; nullopt leaves it unset
  std::string name;
  // Compared literally after expansion, so an empty value requires the lookup to return an empty
  // path.
  std::string found;  // the path the lookup returns; empty when it must fail
  std::string error;  // the failure text
};

// Runs every case in this one process, so each lookup must read the environment anew.
void RunLookupCases(const std::vector<LookupCase>& cases) {
  // The folder and both variables are declared inside the loop, so each case gets a fresh tree,
  // and nothing made for one case is visible to the next.
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir root;
    MakeEntries(root.path(), c.entries);
    ScopedEnv pathext("PATHEXT", c.pathext);
    ScopedEnv path(
        census::testing::PathVariable(),
        c.path ? std::optional<std::string>(Expand(*c.path, root.path())) : std::nullopt);
    // The name is expanded too, so cases with a directory part can name absolute paths under the
    // case's own folder.
    LookupResult r = LookPath(Expand(c.name, root.path()));
    EXPECT_EQ(r.path, Expand(c.found, root.path()));
    if (c.error.empty()) {
      // Google Test evaluates the streamed message only when the assertion fails, that is, only
      // when `err` is set, so the dereference only happens when an error exists.
      EXPECT_FALSE(r.err) << r.err->message;
    } else {
      // An ASSERT returns from RunLookupCases, so any case after a missing error is not run.
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err->message, Expand(c.error, root.path()));
    }
  }
}

#ifdef _WIN32

// Each case: title; entries; PATHEXT; search path; name; path found; failure text.
// clang-format off
TEST(LookPath, SearchesThePathWithTheExtensionList) {
  // ExtensionList gives ".com .exe .bat .cmd" when PATHEXT is unset or empty, and lower-cases and
  // splits any other value at ";". That explains why ".BAT" is reported as ".bat", and why ";;"
  // produces an empty list, which makes TestCandidate probe the bare name.
  RunLookupCases({
      {"unset PATHEXT: .bat comes before .cmd", {"a/nodetool.cmd", "a/nodetool.bat"},
       kUnset, R"({root}\a)", "nodetool", R"({root}\a\nodetool.bat)", ""},
      {"empty PATHEXT: the built-in list", {"a/nodetool.cmd", "a/nodetool.bat"},
       "", R"({root}\a)", "nodetool", R"({root}\a\nodetool.bat)", ""},
      {"the built-in list starts with .com", {"a/nodetool.exe", "a/nodetool.com"},
       "", R"({root}\a)", "nodetool", R"({root}\a\nodetool.com)", ""},
      {"an earlier folder wins over a later one", {"a/nodetool.cmd", "b/nodetool.exe"},
       "", R"({root}\a;{root}\b)", "nodetool", R"({root}\a\nodetool.cmd)", ""},
      {".EXE;;BAT: .exe before .bat", {"a/nodetool.bat", "a/nodetool.exe"},
       ".EXE;;BAT", R"({root}\a)", "nodetool", R"({root}\a\nodetool.exe)", ""},
      {".EXE;;BAT: .com and .cmd are not tried",
       {"a/nodetool.com", "a/nodetool.cmd", "b/nodetool.bat"},
       ".EXE;;BAT", R"({root}\a;{root}\b)", "nodetool", R"({root}\b\nodetool.bat)", ""},
      {"the appended extension is spelled in lower case", {"a/nodetool.BAT"},
       ".EXE;;BAT", R"({root}\a)", "nodetool", R"({root}\a\nodetool.bat)", ""},
      {"a folder named nodetool.exe is passed over", {"a/nodetool.exe/", "b/nodetool.exe"},
       kUnset, R"({root}\a;{root}\b)", "nodetool", R"({root}\b\nodetool.exe)", ""},
      {"no extension: not found while the list is not empty", {"a/nodetool"},
       kUnset, R"({root}\a)", "nodetool", "", kNodetoolNotFound},
      {"an empty list tries the bare name", {"a/nodetool"},
       ";;", R"({root}\a)", "nodetool", R"({root}\a\nodetool)", ""},
      {"a name with an extension is tried as it stands first",
       {"a/nodetool.exe", "a/nodetool.exe.com"},
       kUnset, R"({root}\a)", "nodetool.exe", R"({root}\a\nodetool.exe)", ""},
      {"a name with an extension still gets the list", {"a/nodetool.x.exe"},
       kUnset, R"({root}\a)", "nodetool.x", R"({root}\a\nodetool.x.exe)", ""},
      {"a quoted entry holding ';' names one folder", {"a;b/nodetool.exe", "c/nodetool.exe"},
       kUnset, R"("{root}\a;b";{root}\c)", "nodetool", R"({root}\a;b\nodetool.exe)", ""},
      {"quotes inside an entry are removed", {"ab/nodetool.exe"},
       kUnset, R"({root}\"a"b)", "nodetool", R"({root}\ab\nodetool.exe)", ""},
      {"empty entries are skipped", {"a/nodetool.exe"},
       kUnset, R"(;"";{root}\a;)", "nodetool", R"({root}\a\nodetool.exe)", ""},
      {"entries are normalised by their text", {"a/nodetool.exe"},
       kUnset, R"({root}/missing/..//a/./)", "nodetool", R"({root}\a\nodetool.exe)", ""},
      {"nothing in any folder", {"a/", "b/nodetool.txt"},
       kUnset, R"({root}\a;{root}\b)", "nodetool", "", kNodetoolNotFound},
      {"unset search path", {},
       kUnset, kUnset, "nodetool", "", kNodetoolNotFound},
  });
}

TEST(LookPath, TestsANameWithADirectoryPartWhereItStands) {
  // TestCandidate produces this text when the extension list is empty and the name is missing. It
  // uses {root}, not {qroot}, because the probe message does not quote the path.
  const std::string missing =
      "GetFileAttributesEx {root}\\a\\nodetool: " + SystemMessage(ERROR_FILE_NOT_FOUND);
  // HasDirectoryPart counts ":" as well as both slashes, so "x:nodetool" is tested where it stands
  // and is not searched. With an empty list, a folder is reported as "permission denied" rather
  // than as missing.
  RunLookupCases({
      {"the extension list is applied", {"a/nodetool.cmd", "b/nodetool.exe"},
       kUnset, R"({root}\b)", R"({root}\a\nodetool)", R"({root}\a\nodetool.cmd)", ""},
      {"the name is kept as spelled", {"a/nodetool.exe"},
       kUnset, "", R"({root}/a//nodetool.exe)", R"({root}/a//nodetool.exe)", ""},
      {"a missing file", {"a/"},
       kUnset, R"({root}\a)", R"({root}\a\nodetool)", "",
       R"(exec: "{qroot}\\a\\nodetool": file does not exist)"},
      {"a folder", {"a/nodetool.exe/"},
       kUnset, "", R"({root}\a\nodetool.exe)", "",
       R"(exec: "{qroot}\\a\\nodetool.exe": file does not exist)"},
      {"empty list: a folder", {"a/"},
       ";", "", R"({root}\a)", "",
       R"(exec: "{qroot}\\a": permission denied)"},
      {"empty list: a missing file", {"a/"},
       ";", "", R"({root}\a\nodetool)", "",
       R"(exec: "{qroot}\\a\\nodetool": )" + missing},
      {"a colon makes a path", {},
       kUnset, "", "x:nodetool", "",
       R"(exec: "x:nodetool": file does not exist)"},
  });
}
// clang-format on

#else

// Each case: title; entries; PATHEXT (unused); search path; name; path found; failure text.
// clang-format off
TEST(LookPath, SearchesThePathForAnExecutableFile) {
  // LookPath adds "/" only when the entry does not already end in one, so "{root}/a/" gives a
  // single slash. A candidate must be a regular file with at least one execute bit.
  RunLookupCases({
      {"an earlier folder wins over a later one", {"a/nodetool*", "b/nodetool*"},
       kUnset, "{root}/a:{root}/b", "nodetool", "{root}/a/nodetool", ""},
      {"a file without execute bits is passed over", {"a/nodetool", "b/nodetool*"},
       kUnset, "{root}/a:{root}/b", "nodetool", "{root}/b/nodetool", ""},
      {"a folder is passed over", {"a/nodetool/", "b/nodetool*"},
       kUnset, "{root}/a:{root}/b", "nodetool", "{root}/b/nodetool", ""},
      {"empty entries are skipped", {"a/nodetool*"},
       kUnset, "::{root}/a:", "nodetool", "{root}/a/nodetool", ""},
      {"an entry ending in a slash", {"a/nodetool*"},
       kUnset, "{root}/a/", "nodetool", "{root}/a/nodetool", ""},
      {"no extensions are tried", {"a/nodetool.exe*"},
       kUnset, "{root}/a", "nodetool", "", kNodetoolNotFound},
      {"nothing in any folder", {"a/", "b/nodetool"},
       kUnset, "{root}/a:{root}/b", "nodetool", "", kNodetoolNotFound},
      {"unset search path", {},
       kUnset, kUnset, "nodetool", "", kNodetoolNotFound},
  });
}

// ExecutableProblem reports "permission denied" for both a folder and a file without execute bits.
// It maps ENOENT and ENOTDIR to "file does not exist". Plain {root} is enough here because POSIX
// paths hold no backslash to escape.
TEST(LookPath, TestsANameWithADirectoryPartWhereItStands) {
  RunLookupCases({
      {"an executable file", {"a/nodetool*"},
       kUnset, "", "{root}/a/nodetool", "{root}/a/nodetool", ""},
      {"a file without execute bits", {"a/nodetool"},
       kUnset, "{root}/a", "{root}/a/nodetool", "",
       R"(exec: "{root}/a/nodetool": permission denied)"},
      {"a folder", {"a/nodetool/"},
       kUnset, "{root}/a", "{root}/a/nodetool", "",
       R"(exec: "{root}/a/nodetool": permission denied)"},
      {"a missing file", {"a/"},
       kUnset, "{root}/a", "{root}/a/nodetool", "",
       R"(exec: "{root}/a/nodetool": file does not exist)"},
      {"a missing folder", {},
       kUnset, "", "{root}/a/nodetool", "",
       R"(exec: "{root}/a/nodetool": file does not exist)"},
  });
}
// clang-format on

#endif

// An empty entry must not stand for the current directory.
TEST(LookPath, NeverSearchesTheCurrentDirectory) {
  TempDir cwd;
  // Files with and without ".exe" sit both in the working directory and in "b", so either platform
  // would find one if the working directory were searched.
  MakeEntries(cwd.path(), {"nodetool.exe*", "nodetool*", "b/nodetool.exe*", "b/nodetool*"});
  ScopedCurrentDir in(cwd.path());
  ScopedEnv pathext("PATHEXT", std::nullopt);
  std::string sep = census::testing::PathListSeparator();
  {
    // A search path made only of empty entries must fail with the not-found text instead of
    // resolving to the working directory.
    ScopedEnv path(census::testing::PathVariable(), sep + sep);
    LookupResult r = LookPath("nodetool");
    EXPECT_EQ(r.path, "");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->message, kNodetoolNotFound);
  }
  {
    // The leading empty entry is skipped and "b" wins. On Windows the match is "nodetool.exe",
    // because ".com" is absent and the list is not empty, so the bare "nodetool" is never tried.
    ScopedEnv path(census::testing::PathVariable(), sep + cwd.Join("b"));
    EXPECT_EQ(LookPath("nodetool").path, cwd.Join("b") + kSep + "nodetool" + kExeSuffix);
  }
}

// The quoted form of a name in the failure text.
TEST(LookPath, QuotesTheNameInItsFailure) {
  TempDir empty;
  // The search path is one empty folder, so every name fails and its failure text carries the
  // quoted name.
  ScopedEnv path(census::testing::PathVariable(), empty.path());
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"nodetool", R"("nodetool")"},
      {"node tool", R"("node tool")"},
      {"node\"tool", R"("node\"tool")"},
      {"tab\there\nand\r\a\b\f\v", R"("tab\there\nand\r\a\b\f\v")"},
      {std::string("\x01\x1f\x7f", 3), R"("\x01\x1f\x7f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3(", R"("bad\xff\xc3(")"},
      {"nb\xc2\xa0sp \xc2\x85 \xe2\x80\xa8", R"("nb\u00a0sp \u0085 \u2028")"},
      {"tag\xf3\xa0\x80\x81", R"("tag\U000e0001")"},
#ifndef _WIN32
      {"back\\slash:colon", R"("back\\slash:colon")"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    LookupResult r = LookPath(c.name);
    ASSERT_TRUE(r.err);
    // Only the quoted name differs from case to case; the prefix and the not-found reason stay the
    // same.
    EXPECT_EQ(r.err->message, "exec: " + c.quoted + ": " + kNotFound);
  }
}

}  // namespace
}  // namespace census::process
