// The scan rules: which column types each kind of target takes, and how a value becomes its content.
#include "platform/cql/scan.h"

#include <string>

namespace census::cql {
namespace {

bool IsTextType(uint16_t id) { return id == kTypeText || id == kTypeVarchar || id == kTypeAscii; }

}  // namespace

// Every column is checked before any target is written, so a type mismatch leaves all targets
// unchanged.
MaybeError ScanRow(const Rows& rows, size_t row, std::span<const ScanTarget> targets) {
  const std::vector<ColumnSpec>& columns = rows.metadata.columns;
  if (targets.size() != columns.size()) {
    return MakeError("can't scan a row of " + std::to_string(columns.size()) + " columns into " +
                     std::to_string(targets.size()) + " targets");
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    bool is_text = std::holds_alternative<std::string*>(targets[i]);
    // A string target takes only text, varchar or ascii columns, and a bool target takes only
    // boolean columns.
    bool fits = is_text ? IsTextType(columns[i].type.id) : columns[i].type.id == kTypeBoolean;
    if (!fits) {
      return MakeError("can't scan column " + columns[i].name + " of type " + TypeName(columns[i].type) +
                       " into a " + (is_text ? "string" : "bool") + " target");
    }
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    std::string_view value = rows.Value(row, i);
    // Text is assigned as the raw cell bytes, without any check of its encoding.
    if (std::string* const* text = std::get_if<std::string*>(&targets[i])) {
      (*text)->assign(value);
    } else {
      *std::get<bool*>(targets[i]) = !value.empty() && value[0] != 0;
    }
  }
  return std::nullopt;
}

}  // namespace census::cql
