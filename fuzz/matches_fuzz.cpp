// Fuzzes GetFirstMatch and GetAllMatches with the node status plugin's seven patterns over any text.
// Each pattern also has a plain scan of the fuzzer's own that finds the same matches by the
// matching rules (leftmost-first, greedy, \s as tab, line feed, form feed, carriage return and
// space, "." as anything but a line feed, "^" and "$" at line feeds only), so the results must
// agree exactly: same matches, in order, never overlapping, each element a stretch of the text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "external_plugin_utils/helpers.h"
#include "fuzz/checks.h"

namespace {

using census::fuzz::Fail;
using external_plugin_utils::Match;
using external_plugin_utils::MatchList;

constexpr size_t npos = std::string_view::npos;

bool IsSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHeapChar(char c) { return IsDigit(c) || c == '.' || c == '-'; }

size_t SkipWhile(std::string_view text, size_t i, bool (*in_class)(char)) {
  while (i < text.size() && in_class(text[i])) ++i;
  return i;
}

// Up to the next line feed or the end: what "(.*)$" takes.
size_t LineEnd(std::string_view text, size_t i) {
  const size_t end = text.find('\n', i);
  return end == npos ? text.size() : end;
}

using Finder = bool (*)(std::string_view text, size_t from, size_t& start, size_t& end,
                        size_t& group_start, size_t& group_end);

// "(?m)^U[A-Z]\s" and "(?m)^D[A-Z]\s": no group (group_start = npos).
template <char kLetter>
bool FindStatus(std::string_view text, size_t from, size_t& start, size_t& end, size_t& gs,
                size_t& ge) {
  for (size_t i = from; i + 3 <= text.size(); ++i) {
    if ((i == 0 || text[i - 1] == '\n') && text[i] == kLetter && text[i + 1] >= 'A' &&
        text[i + 1] <= 'Z' && IsSpace(text[i + 2])) {
      start = i;
      end = i + 3;
      gs = ge = npos;
      return true;
    }
  }
  return false;
}

// "Current compaction throughput: ([0-9]+) MB/s".
bool FindCompaction(std::string_view text, size_t from, size_t& start, size_t& end, size_t& gs,
                    size_t& ge) {
  constexpr std::string_view kPrefix = "Current compaction throughput: ";
  for (size_t p = text.find(kPrefix, from); p != npos; p = text.find(kPrefix, p + 1)) {
    const size_t digits = p + kPrefix.size();
    const size_t after = SkipWhile(text, digits, IsDigit);
    if (after > digits && text.substr(after, 5) == " MB/s") {
      start = p;
      end = after + 5;
      gs = digits;
      ge = after;
      return true;
    }
  }
  return false;
}

// "(?m)LABEL[\s]+:[\s]+(.*)$" for "Data Center" and "Rack".
template <const std::string_view& kLabel>
bool FindLabelled(std::string_view text, size_t from, size_t& start, size_t& end, size_t& gs,
                  size_t& ge) {
  for (size_t p = text.find(kLabel, from); p != npos; p = text.find(kLabel, p + 1)) {
    const size_t colon = SkipWhile(text, p + kLabel.size(), IsSpace);
    if (colon == p + kLabel.size() || colon >= text.size() || text[colon] != ':') continue;
    const size_t value = SkipWhile(text, colon + 1, IsSpace);
    if (value == colon + 1) continue;
    start = p;
    gs = value;
    ge = end = LineEnd(text, value);
    return true;
  }
  return false;
}
constexpr std::string_view kDataCenter = "Data Center";
constexpr std::string_view kRack = "Rack";

// "(?m)[\s]+Name:[\s]+(.*)$": the match begins where the run of white space before "Name:"
// begins, but not before the search's starting point.
bool FindName(std::string_view text, size_t from, size_t& start, size_t& end, size_t& gs,
              size_t& ge) {
  for (size_t q = text.find("Name:", from); q != npos; q = text.find("Name:", q + 1)) {
    size_t s = q;
    while (s > from && IsSpace(text[s - 1])) --s;
    if (s == q) continue;
    const size_t value = SkipWhile(text, q + 5, IsSpace);
    if (value == q + 5) continue;
    start = s;
    gs = value;
    ge = end = LineEnd(text, value);
    return true;
  }
  return false;
}

// "(?m)Heap Memory \(MB\)[\s]+:[\s]+[0-9\.-]+ \/ ([0-9\.-]+)".
bool FindHeap(std::string_view text, size_t from, size_t& start, size_t& end, size_t& gs,
              size_t& ge) {
  constexpr std::string_view kLabel = "Heap Memory (MB)";
  for (size_t p = text.find(kLabel, from); p != npos; p = text.find(kLabel, p + 1)) {
    const size_t colon = SkipWhile(text, p + kLabel.size(), IsSpace);
    if (colon == p + kLabel.size() || colon >= text.size() || text[colon] != ':') continue;
    const size_t used = SkipWhile(text, colon + 1, IsSpace);
    if (used == colon + 1) continue;
    const size_t slash = SkipWhile(text, used, IsHeapChar);
    if (slash == used || text.substr(slash, 3) != " / ") continue;
    const size_t max = SkipWhile(text, slash + 3, IsHeapChar);
    if (max == slash + 3) continue;
    start = p;
    gs = slash + 3;
    ge = end = max;
    return true;
  }
  return false;
}

MatchList Expected(std::string_view text, Finder find) {
  MatchList out;
  size_t from = 0, start, end, gs, ge;
  while (from <= text.size() && find(text, from, start, end, gs, ge)) {
    Match m{std::string(text.substr(start, end - start))};
    if (gs != npos) m.emplace_back(text.substr(gs, ge - gs));
    out.push_back(std::move(m));
    from = end;
  }
  return out;
}

std::string Describe(const MatchList& list) {
  std::string out;
  for (const Match& m : list) {
    out += "[";
    for (const std::string& e : m) out += "<" + e + ">";
    out += "] ";
  }
  return out;
}

void CheckPattern(std::string_view text, const char* pattern, Finder find) {
  const MatchList all = external_plugin_utils::GetAllMatches(text, pattern);
  const Match first = external_plugin_utils::GetFirstMatch(text, pattern);
  const MatchList expected = Expected(text, find);

  // Stretches of the text, in order and without overlap, whatever else is wrong.
  size_t pos = 0;
  for (const Match& m : all) {
    if (m.empty() || m[0].empty()) Fail("an empty match", pattern);
    const size_t at = text.find(m[0], pos);
    if (at == npos) Fail("a match that is no stretch of the text after the one before", pattern);
    for (size_t k = 1; k < m.size(); ++k) {
      if (m[0].find(m[k]) == npos) Fail("a group that is no stretch of its match", pattern);
    }
    pos = at + m[0].size();
  }
  if (all != expected) {
    Fail("GetAllMatches differs from the matching rules",
         std::string(pattern) + "\n got:  " + Describe(all) + "\n want: " + Describe(expected) +
             "\n text: " + std::string(text));
  }
  const Match want_first = expected.empty() ? Match{} : expected.front();
  if (first != want_first) {
    Fail("GetFirstMatch differs from the first of all matches",
         std::string(pattern) + "\n got:  " + Describe({first}) + "\n text: " + std::string(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the pattern (each call compiles its pattern anew, which dominates the
  // time of a run); the rest is the text.
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: CheckPattern(text, "(?m)[\\s]+Name:[\\s]+(.*)$", FindName); break;
    case 1: CheckPattern(text, "Current compaction throughput: ([0-9]+) MB/s", FindCompaction); break;
    case 2: CheckPattern(text, "(?m)^U[A-Z]\\s", FindStatus<'U'>); break;
    case 3: CheckPattern(text, "(?m)^D[A-Z]\\s", FindStatus<'D'>); break;
    case 4:
      CheckPattern(text, "(?m)Heap Memory \\(MB\\)[\\s]+:[\\s]+[0-9\\.-]+ \\/ ([0-9\\.-]+)", FindHeap);
      break;
    case 5: CheckPattern(text, "(?m)Data Center[\\s]+:[\\s]+(.*)$", FindLabelled<kDataCenter>); break;
    default: CheckPattern(text, "(?m)Rack[\\s]+:[\\s]+(.*)$", FindLabelled<kRack>); break;
  }
  return 0;
}
