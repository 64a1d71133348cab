// GetFirstMatch and GetAllMatches on RE2: text read as UTF-8 with each invalid byte standing as one
// character (U+FFFD to the matcher), the returned elements cut from the original bytes.
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "external_plugin_utils/helpers.h"
#include "platform/console/console.h"
#include "platform/utf8/utf8.h"

namespace external_plugin_utils {
namespace {

constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";

// The text the matcher sees. RE2 matches nothing at a byte that is not valid UTF-8, so such a text
// is searched as a copy in which each invalid byte is replaced by the three bytes of U+FFFD.
class SearchText {
 public:
  explicit SearchText(std::string_view original) : original_(original) {
    if (census::utf8::IsValid(original)) {
      searched_ = original;
      return;
    }
    copy_.reserve(original.size() + original.size() / 4);
    size_t i = 0;
    while (i < original.size()) {
      const census::utf8::Sequence seq = census::utf8::Decode(original, i);
      if (seq.valid) {
        copy_.append(original.substr(i, seq.length));
      } else {
        replaced_.push_back(copy_.size());
        copy_.append(kReplacementBytes);
      }
      i += seq.length;
    }
    searched_ = copy_;
  }

  std::string_view searched() const { return searched_; }

  // The original position of a character boundary of the searched text.
  size_t ToOriginal(size_t pos) const {
    const auto before =
        std::lower_bound(replaced_.begin(), replaced_.end(), pos) - replaced_.begin();
    return pos - 2 * static_cast<size_t>(before);
  }

  // The original bytes of a piece of the searched text; a group that took no part gives "".
  std::string Cut(re2::StringPiece piece) const {
    if (piece.data() == nullptr) return std::string();
    const size_t begin = static_cast<size_t>(piece.data() - searched_.data());
    const size_t from = ToOriginal(begin);
    const size_t to = ToOriginal(begin + piece.size());
    return std::string(original_.substr(from, to - from));
  }

  // The position one character after `pos` (which is a boundary), or past the end at the end.
  size_t NextCharacter(size_t pos) const {
    if (pos >= searched_.size()) return searched_.size() + 1;
    return pos + census::utf8::Decode(searched_, pos).length;
  }

 private:
  std::string_view original_;
  std::string copy_;
  std::string_view searched_;
  std::vector<size_t> replaced_;  // positions in copy_ where a replacement begins, ascending
};

// Go-like quoting of a pattern for the compile failure message.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c >= 0x80) {
      const census::utf8::Sequence seq = census::utf8::Decode(s, i);
      if (seq.valid) {
        out.append(s.substr(i, seq.length));
        i += seq.length;
        continue;
      }
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
  return out;
}

// A pattern that does not compile is a programming error: say which and why, and end the process.
[[noreturn]] void DieOnBadPattern(std::string_view exp, const RE2& re) {
  std::string reason = re.error();
  const std::string& piece = re.error_arg();
  const std::string suffix = ": " + piece;
  if (!piece.empty() && reason.size() > suffix.size() &&
      reason.compare(reason.size() - suffix.size(), suffix.size(), suffix) == 0) {
    reason.resize(reason.size() - suffix.size());
  }
  std::string message = "regexp: Compile(" + Quote(exp) + "): error parsing regexp: " + reason;
  if (!piece.empty()) message += ": `" + piece + "`";
  message += "\n";
  (void)census::console::WriteStderr(message);
  std::_Exit(2);
}

RE2::Options QuietOptions() {
  RE2::Options options;  // UTF-8, case-sensitive, leftmost-first, "." excludes the line feed
  options.set_log_errors(false);
  return options;
}

// Searches from `pos` for the leftmost-first match that begins at a character boundary; the
// anchors are judged against the whole text. RE2 can report an empty match inside a multi-byte
// character (where \B holds), which is no place for a match to begin, so the search moves on.
bool Search(const RE2& re, const SearchText& text, size_t pos,
            std::vector<re2::StringPiece>& groups) {
  const std::string_view searched = text.searched();
  const re2::StringPiece whole(searched.data(), searched.size());
  while (pos <= searched.size()) {
    if (!re.Match(whole, pos, searched.size(), RE2::UNANCHORED, groups.data(),
                  static_cast<int>(groups.size()))) {
      return false;
    }
    size_t start = static_cast<size_t>(groups[0].data() - searched.data());
    if (start == searched.size() || !census::utf8::IsContinuation(searched[start])) return true;
    do {
      ++start;
    } while (start < searched.size() && census::utf8::IsContinuation(searched[start]));
    pos = start;
  }
  return false;
}

Match ToMatch(const SearchText& text, const std::vector<re2::StringPiece>& groups) {
  Match match;
  match.reserve(groups.size());
  for (const re2::StringPiece& group : groups) match.push_back(text.Cut(group));
  return match;
}

}  // namespace

Match GetFirstMatch(std::string_view text, std::string_view exp) {
  const RE2 re(re2::StringPiece(exp.data(), exp.size()), QuietOptions());
  if (!re.ok()) DieOnBadPattern(exp, re);
  const SearchText search_text(text);
  std::vector<re2::StringPiece> groups(1 + static_cast<size_t>(re.NumberOfCapturingGroups()));
  if (!Search(re, search_text, 0, groups)) return Match();
  return ToMatch(search_text, groups);
}

MatchList GetAllMatches(std::string_view text, std::string_view exp) {
  const RE2 re(re2::StringPiece(exp.data(), exp.size()), QuietOptions());
  if (!re.ok()) DieOnBadPattern(exp, re);
  const SearchText search_text(text);
  const std::string_view searched = search_text.searched();
  std::vector<re2::StringPiece> groups(1 + static_cast<size_t>(re.NumberOfCapturingGroups()));

  MatchList matches;
  size_t pos = 0;
  size_t previous_end = std::string_view::npos;  // no match found yet
  while (pos <= searched.size()) {
    if (!Search(re, search_text, pos, groups)) break;
    const size_t start = static_cast<size_t>(groups[0].data() - searched.data());
    const size_t end = start + groups[0].size();
    if (end > pos) {
      matches.push_back(ToMatch(search_text, groups));
      pos = end;
    } else {
      // An empty match at the current position: kept unless it touches the previous match.
      if (start != previous_end) matches.push_back(ToMatch(search_text, groups));
      pos = search_text.NextCharacter(pos);
    }
    previous_end = end;
  }
  return matches;
}

}  // namespace external_plugin_utils
