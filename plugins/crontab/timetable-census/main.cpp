// The cron jobs plugin: reports an empty list of records on every run.
#include "external_plugin_utils/fatal.h"
#include "external_plugin_utils/helpers.h"

int main() {
  external_plugin_utils::fatalIfErr(external_plugin_utils::OutputJSON(std::nullopt));
  return 0;
}
