#pragma once
// The engine classes that travelled errors are rebuilt into, shared by the
// rebuilding and by the conversions that rethrow with a better type.

#include "basq/Error.h"

namespace strx {

// The class a backup error code names, made from the properties (or from the
// cause, for the codes whose class takes one); null for codes without one.
basq::P<basq::CError> backupErrorOfCode(int64_t code, const basq::CProps& props, const basq::CError* cause);
// The class the recorded file-system problem names; null for the others.
basq::P<basq::CError> errorOfFileSystemProblem(const basq::CProps& props);

}  // namespace strx
