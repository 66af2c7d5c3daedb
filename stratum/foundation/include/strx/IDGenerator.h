#pragma once
// New identifiers, unique on the machine and very likely across machines:
// a time count, 16 random bits and the process ID. They are unique, not
// secret: anything that must not be guessed comes from the secure generator.

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/String.h"

namespace strx {

class CIDGenerator : public basq::CBase {
 public:
  CIDGenerator() = default;

  // Lower-case hex text. Calls in one process are serialised and each takes
  // at least 256 ms, so two identifiers of one process are at least 256
  // time-count units apart; made rarely (one per new plan).
  static basq::String newID();

 protected:
  // Serialises newID across the process; made on first use.
  static basq::P<basq::CMutex> getGlobalIDMutex();
  static void disposeGlobalIDMutex() {}
};

}  // namespace strx
