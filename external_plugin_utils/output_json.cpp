// Prints a plugin's records as its one line of JSON on standard output.
#include "external_plugin_utils/helpers.h"
#include "platform/console/console.h"
#include "platform/json/json_encode.h"

namespace external_plugin_utils {

MaybeError OutputJSON(const RecordList& data) {
  census::json::Encoded encoded = census::json::Encode(data);
  if (encoded.err) return census::MakeError("Error outputting JSON: " + encoded.err->message);
  std::string& line = encoded.text;
  // An absent list is printed as an empty one.
  if (std::string_view(line) == "null") line.assign("[]");
  line.push_back('\n');
  // The line is built whole and written once; a reader that has gone away is not a failure of
  // the run.
  (void)census::console::WriteStdout(line);
  return std::nullopt;
}

}  // namespace external_plugin_utils
