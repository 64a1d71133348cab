// Storing one row of a Rows result into the caller's targets, column by column in order.
#pragma once

#include <cstddef>
#include <span>

#include "platform/common/error.h"
#include "platform/cql/cql.h"
#include "platform/cql/frame.h"

namespace census::cql {

// Text, varchar and ascii columns go into string targets (a null or empty value gives ""); boolean
// columns into bool targets (null or no bytes give false, else the first byte decides). Fails,
// writing no target, when the number of targets differs from the number of columns or a column's
// type does not fit its target.
MaybeError ScanRow(const Rows& rows, size_t row, std::span<const ScanTarget> targets);

}  // namespace census::cql
