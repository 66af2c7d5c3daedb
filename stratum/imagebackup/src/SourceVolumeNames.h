#pragma once
// The last steps of a source object's friendly name: every character unsafe
// in a path component becomes "_", runs of "_" shrink to one, and one
// leading and then one trailing "_" go.

#include "basq/String.h"

namespace strx {

basq::String sanitizePathComponentName(const basq::String& name);

}  // namespace strx
