// Running a statement (PREPARE then EXECUTE) and scanning the rows of its result.
#include "platform/cql/cql.h"

namespace census::cql {

struct Iter::State {
  MaybeError err;
};

Iter::Iter() : state_(std::make_unique<State>()) {}
Iter::~Iter() = default;
Iter::Iter(Iter&&) noexcept = default;
Iter& Iter::operator=(Iter&&) noexcept = default;

bool Iter::Scan(std::initializer_list<ScanTarget>) { return false; }

MaybeError Iter::Close() { return state_ ? state_->err : std::nullopt; }

Iter Query(Session&, std::string_view) {
  Iter iter;
  iter.state_->err = MakeError("cql: not implemented");
  return iter;
}

}  // namespace census::cql
