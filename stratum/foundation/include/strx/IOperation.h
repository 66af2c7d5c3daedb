#pragma once
// An asynchronous operation handed out by storages, chests, mailers and
// verifiers. An implementation may finish the work before it hands the
// object out.

#include "basq/Base.h"

namespace strx {

class IOperation : public virtual basq::IBase {
 public:
  // True when the operation has finished within timeoutMillis (-1: no limit).
  virtual bool waitFinished(int timeoutMillis) = 0;
  // The result object; null when the operation has none.
  virtual basq::P<basq::IBase> getResult() = 0;
};

}  // namespace strx
