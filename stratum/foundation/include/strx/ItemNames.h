#pragma once
// The one rule for the names of entries that the backup stores and the
// restore writes back: a name the restore would refuse is an item error
// already at backup time, so that nothing is stored that cannot come back.
// A name is refused when it is empty, "." or "..", or holds "/", "\", ":"
// or a control character (below U+0020, or U+007F).

#include "basq/String.h"

namespace strx {

// Why the restore cannot write an entry of that name; empty when it can.
basq::String whyItemNameCannotBeRestored(const basq::String& name);

}  // namespace strx
