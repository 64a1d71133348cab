// GetCommandOutput: runs a command to its end through the process runner and returns its combined
// output, or an error that names the command, its arguments, the cause and the output.
#include <string>
#include <vector>

#include "external_plugin_utils/helpers.h"
#include "platform/process/process.h"

namespace external_plugin_utils {

CommandOutput GetCommandOutput(const std::string& cmd, const std::vector<std::string>& args) {
  census::process::RunResult run =
      census::process::CombinedOutput(census::process::MakeCommand(cmd, args));
  if (run.err) {
    std::string text = "Error executing command: " + cmd + " " + census::process::ListForm(args) +
                       "\nError: " + run.err->message + "\nOutput: " + run.output + "\n";
    return {"", census::MakeError(std::move(text))};
  }
  return {std::move(run.output), std::nullopt};
}

}  // namespace external_plugin_utils
