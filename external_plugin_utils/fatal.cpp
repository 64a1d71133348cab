// The fatal exit shared by every plugin: an absent error is nothing, any other ends the run.
#include "external_plugin_utils/fatal.h"

#include "platform/log/logger.h"

namespace external_plugin_utils {

void fatalIfErr(const census::MaybeError& err) {
  if (!err) return;
  census::log::Fatal("can't continue", *err);
}

}  // namespace external_plugin_utils
