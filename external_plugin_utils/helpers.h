// The plugin utilities compiled into every plugin: run a command and capture its combined output,
// pick values out of text with regular expressions, and print a list of records as one JSON line.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/common/error.h"
#include "platform/json/json_encode.h"

namespace external_plugin_utils {

using census::Error;
using census::MaybeError;

// One reported item: text keys to text, 64-bit integer or boolean values. std::map orders its
// keys by unsigned byte comparison, which is the order the JSON line needs.
using Value = census::json::Scalar;
using Record = census::json::Object;
// The Records one run reports; std::nullopt is the list that was never filled.
using RecordList = std::optional<std::vector<Record>>;

// Element 0 the whole match, then each capture group; empty when nothing matched.
using Match = std::vector<std::string>;
using MatchList = std::vector<Match>;

struct CommandOutput {
  std::string text;  // combined standard output and standard error; empty on failure
  MaybeError err;
};

// Runs `cmd` with `args` to its end and returns everything it wrote to standard output and
// standard error, in arrival order.
CommandOutput GetCommandOutput(const std::string& cmd, const std::vector<std::string>& args);

// The leftmost-first match of `exp` (RE2 syntax) in `text`, with its groups. A pattern that does
// not compile ends the process with status 2.
Match GetFirstMatch(std::string_view text, std::string_view exp);

// Every successive non-overlapping match of `exp` in `text`.
MatchList GetAllMatches(std::string_view text, std::string_view exp);

// Prints `data` as one JSON line on standard output ("[]" for an absent list). Returns an error
// only when the value could not be encoded; a failed write is ignored.
MaybeError OutputJSON(const RecordList& data);

}  // namespace external_plugin_utils
