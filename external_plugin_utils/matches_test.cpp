// Tests of GetFirstMatch and GetAllMatches: the system's seven patterns over the texts that decide
// their results, the UTF-8 and anchor rules, empty matches, and a pattern that does not compile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "external_plugin_utils/helpers.h"
#include "tests/support/program.h"

namespace external_plugin_utils {
namespace {

using namespace std::string_literals;

// Because \s includes the line feed, the leading [\s]+ may take the end of the previous line, and
// the one after "Name:" may run over blank lines. The group (.*) stops only at a line feed, so it
// keeps a CR.
const std::string kName = R"((?m)[\s]+Name:[\s]+(.*)$)";
const std::string kCompaction = "Current compaction throughput: ([0-9]+) MB/s";
// A line start is only the text start or the place after a line feed. U is followed by one capital
// A to Z and then one of space, tab, LF, FF or CR.
const std::string kUp = R"((?m)^U[A-Z]\s)";
const std::string kDown = R"((?m)^D[A-Z]\s)";
// Only the figure after " / " is captured. For "1021.45 / 8192.00" the group is "8192.00".
const std::string kHeap = R"((?m)Heap Memory \(MB\)[\s]+:[\s]+[0-9\.-]+ \/ ([0-9\.-]+))";
const std::string kDataCenter = R"((?m)Data Center[\s]+:[\s]+(.*)$)";
const std::string kRack = R"((?m)Rack[\s]+:[\s]+(.*)$)";

// Both functions report no match on empty text: an empty Match and an empty list.
TEST(Matches, EmptyTextMatchesNoneOfTheSystemPatterns) {
  for (const std::string& exp : {kName, kCompaction, kUp, kDown, kHeap, kDataCenter, kRack}) {
    SCOPED_TRACE(exp);
    EXPECT_EQ(GetFirstMatch("", exp), Match());
    EXPECT_EQ(GetAllMatches("", exp), MatchList());
  }
}

// An empty want means no match. Otherwise element 0 is the whole match, followed by one element
// per group.
struct FirstCase {
  const char* what;
  std::string exp;
  std::string text;
  Match want;
};

// In "blank after Name:", the [\s]+ after the colon takes "   \n \t\n  ", so the group starts at
// "next one \r". Where the matcher sees U+FFFD for an invalid byte, the expected elements still
// hold the original byte.
TEST(GetFirstMatch, Table) {
  const std::vector<FirstCase> cases = {
      // The "Name:" pattern: leading white space taken whole, line ends kept in the group.
      {"CR LF line: the group keeps the CR, element 0 starts at the previous line end",
       kName,
       "Cluster Information:\r\n\tName:  Test Cluster\r\n\tSnitch: x\r\n",
       {"\r\n\tName:  Test Cluster\r", "Test Cluster\r"}},
      {"first of two Name lines", kName, "\tName: one\n\tName: two\n", {"\tName: one", "one"}},
      {"CR inside a line does not end the group",
       kName,
       "\tName: a\rb\nc",
       {"\tName: a\rb", "a\rb"}},
      {"CR inside the last line runs to the end of the text",
       kName,
       " Name: a\rb",
       {" Name: a\rb", "a\rb"}},
      {"blank after Name: takes the next non-blank line",
       kName,
       "\tName:   \n \t\n  next one \r\nmore",
       {"\tName:   \n \t\n  next one \r", "next one \r"}},
      {"only white space up to the end gives an empty group",
       kName,
       "\tName: \n ",
       {"\tName: \n ", ""}},
      {"Name: at the very start has no white space before it", kName, "Name: x\n", {}},
      {"Name: as the last thing has none after it", kName, "Cluster\n\tName:", {}},
      {"Name: right behind a letter is passed over", kName, "SnitchName: x\n", {}},
      {"a longer label ending in a space and Name:",
       kName,
       "Cluster Name: prod\n",
       {" Name: prod", "prod"}},
      {"vertical tab after Name: is not white space", kName, "\tName:\vx\n", {}},
      {"no-break space after Name: is not white space", kName, "\tName:\xC2\xA0x\n", {}},
      {"U+0085 after Name: is not white space", kName, "\tName:\xC2\x85x\n", {}},
      {"a vertical tab after a space begins the group",
       kName,
       "\tName: \vx\n",
       {"\tName: \vx", "\vx"}},
      {"form feed and tab are white space", kName, "\tName:\f\tx\n", {"\tName:\f\tx", "x"}},
      {"lower-case name: is not found", kName, "\tname: x\n", {}},
      {"an invalid byte after Name: and a space stays in the group",
       kName,
       "\tName: \xFFz\n",
       {"\tName: \xFFz", "\xFFz"}},
      {"invalid bytes before the match keep the elements aligned",
       kName,
       "\xFF\xFE\x80 Name: a\xC3(b\n",
       {" Name: a\xC3(b", "a\xC3(b"}},
      {"cut-short and surrogate sequences are taken by the dot",
       kName,
       "\xC3 Name: \xE2\x82x\xED\xA0\x80y\xF4\x90\n",
       {" Name: \xE2\x82x\xED\xA0\x80y\xF4\x90", "\xE2\x82x\xED\xA0\x80y\xF4\x90"}},
      {"NUL, U+2028 and U+2029 are ordinary characters",
       kName,
       "\tName: a\0b\xE2\x80\xA8"
       "c\xE2\x80\xA9\n"s,
       {"\tName: a\0b\xE2\x80\xA8"
        "c\xE2\x80\xA9"s,
        "a\0b\xE2\x80\xA8"
        "c\xE2\x80\xA9"s}},

      // The compaction pattern: ASCII digits only, exact wording.
      {"throughput digits",
       kCompaction,
       "Current compaction throughput: 16 MB/s\n",
       {"Current compaction throughput: 16 MB/s", "16"}},
      {"a decimal point gives no match",
       kCompaction,
       "Current compaction throughput: 16.5 MB/s\n",
       {}},
      {"an invalid byte in place of the first digit",
       kCompaction,
       "Current compaction throughput: \xFF"
       "6 MB/s\n",
       {}},
      {"a non-ASCII digit is no digit",
       kCompaction,
       "Current compaction throughput: \xD9\xA1 MB/s\n",
       {}},
      {"letter case counts", kCompaction, "current compaction throughput: 16 MB/s\n", {}},

      // The heap, data centre and rack patterns.
      {"heap maximum",
       kHeap,
       "Heap Memory (MB)       : 1021.45 / 8192.00\n",
       {"Heap Memory (MB)       : 1021.45 / 8192.00", "8192.00"}},
      {"data centre with CR LF",
       kDataCenter,
       "Data Center            : dc1\r\nRack : r1\r\n",
       {"Data Center            : dc1\r", "dc1\r"}},
      {"rack label behind other letters", kRack, "XRack : r1\n", {"Rack : r1", "r1"}},

      // General rules the patterns rely on.
      {"a group in a skipped optional part keeps its element", "a(b)?c", "xac", {"ac", ""}},
      {"an untaken alternative keeps its element", "(x)|(y)", "y", {"y", "", "y"}},
      {"an empty whole match is still a match", "x*", "abc", {""}},
      {"leftmost-first, not longest", "a|ab", "ab", {"a"}},
      {"the line feed is the only line end for $", "(?m)(.)$", "a\r\nb\n", {"\r", "\r"}},
  };
  // SCOPED_TRACE names the failing case in the test output.
  for (const FirstCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetFirstMatch(c.text, c.exp), c.want);
  }
}

// Each expected list holds one Match per match found, in text order.
struct AllCase {
  const char* what;
  std::string exp;
  std::string text;
  MatchList want;
};

// Worked case "a*" over "baaac": an empty match at 0, then "aaa" from 1 to 4. The empty match at 4
// touches that end and is dropped, and the empty match at 5 is kept. For "\B" over "a\xC3\xA9",
// the only \B place other than the end lies inside the two-byte character, so just the end match
// remains.
TEST(GetAllMatches, Table) {
  const std::vector<AllCase> cases = {
      {"status lines with LF",
       kUp,
       "UN  10.0.0.1\nUN  10.0.0.2\nDN  10.0.0.3\n",
       {{"UN "}, {"UN "}}},
      {"status lines with CR LF", kDown, "UN  a\r\nDN  b\r\nDL  c\r\n", {{"DN "}, {"DL "}}},
      {"any capital, and tab, FF or CR as the white space",
       kUp,
       "UJ\tx\nUL\fx\nUM\r\n",
       {{"UJ\t"}, {"UL\f"}, {"UM\r"}}},
      {"a match ending in LF leaves the next line start", kUp, "UN\nUN a\n", {{"UN\n"}, {"UN "}}},
      {"two letters ending the text without LF", kUp, "UN a\nUN", {{"UN "}}},
      {"a second UN inside the line is no line start", kUp, "UN UN \n", {{"UN "}}},
      {"lines separated by CR alone have one line start", kUp, "UN a\rUN b\rUN c\r", {{"UN "}}},
      {"CR alone: no line start after the first", kDown, "UN a\rDN b\r", {}},
      {"lower case, a leading space, non-ASCII", kUp, "un a\nuN a\nUn a\n UN a\nU\xC3\x91 a\n", {}},
      {"vertical tab, no-break space and U+0085 are not white space",
       kUp,
       "UN\va\nUN\xC2\xA0"
       "a\nUN\xC2\x85\n",
       {}},
      {"invalid bytes between node lines",
       kUp,
       "\xFF\nUN a\n\xC3\nUN\xFE\nUN\t\xFF\n",
       {{"UN "}, {"UN\t"}}},
      {"matches never overlap", "aa", "aaaa", {{"aa"}, {"aa"}}},
      {"^ without (?m) holds only at the start", "^a", "aaa", {{"a"}}},
      {"empty matches: none right after a match", "a*", "baaac", {{""}, {"aaa"}, {""}}},
      {"empty matches step one character, not one byte", "", "\xC3\xA9\xFF", {{""}, {""}, {""}}},
      {"an empty match further on is kept", "(?m)$", "ab\ncd", {{""}, {""}}},
      {"no empty match inside a multi-byte character", R"(\B)", "a\xC3\xA9", {{""}}},
      {"every match has the same number of elements", "(a)|b", "ab", {{"a", "a"}, {"b", ""}}},
  };
  // The loop runs every case even when an earlier one fails.
  for (const AllCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetAllMatches(c.text, c.exp), c.want);
  }
}

// The elements are copied out of the text, so overwriting the text after the call leaves the
// result unchanged.
TEST(GetFirstMatch, ElementsOutliveTheText) {
  Match match;
  {
    std::string text = "\tName: kept\n";
    match = GetFirstMatch(text, kName);
    text.assign(text.size(), 'x');
  }
  EXPECT_EQ(match, (Match{"\tName: kept", "kept"}));
}

// Line i is a DN line when i % 4 == 0, giving 5000 DN and 15000 UN lines. The final invalid byte
// makes the search run over the replaced copy of this long text.
TEST(GetAllMatches, LongTextOfNodeLines) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += i % 4 == 0 ? "DN  10.0.0.1\r\n" : "UN  10.0.0.1\r\n";
  text += "\xFF";
  EXPECT_EQ(GetAllMatches(text, kUp).size(), 15000u);
  EXPECT_EQ(GetAllMatches(text, kDown).size(), 5000u);
}

// Expected exit status, standard output and standard error of the probe program.
struct ProbeCase {
  const char* what;
  std::string exp;
  census::testing::ProgramResult want;
};

TEST(Matches, PatternThatDoesNotCompileEndsTheProcess) {
  const std::vector<ProbeCase> cases = {
      {"a valid pattern runs on", "an", {0, "2\n", ""}},
      {"missing closing parenthesis",
       "(abc",
       {2, "", "regexp: Compile(\"(abc\"): error parsing regexp: missing ): `(abc`\n"}},
      {"bad repetition",
       "a**",
       {2, "", "regexp: Compile(\"a**\"): error parsing regexp: bad repetition operator: `**`\n"}},
      {"bad escape, quoted in the message",
       R"("\q)",
       {2, "",
        "regexp: Compile(\"\\\"\\\\q\"): error parsing regexp: invalid escape sequence: `\\q`\n"}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs in its own child process, because a failed pattern ends the process with
    // status 2.
    const census::testing::ProgramResult got = census::testing::RunProgram(
        census::testing::ProgramPath("matches_probe"), {.args = {c.exp, "banana"}});
    EXPECT_EQ(got.exit_code, c.want.exit_code);
    EXPECT_EQ(got.out, c.want.out);
    EXPECT_EQ(got.err, c.want.err);
  }
}

}  // namespace
}  // namespace external_plugin_utils
