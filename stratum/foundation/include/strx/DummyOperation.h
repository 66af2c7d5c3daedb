#pragma once
// An operation that is finished when it is made, with an optional result.

#include "basq/Base.h"
#include "strx/IOperation.h"

namespace strx {

class CDummyOperation : public basq::CBase, public virtual IOperation {
 public:
  explicit CDummyOperation(basq::IBase* result = nullptr) : m_result(result) {}
  bool waitFinished(int) override { return true; }
  basq::P<basq::IBase> getResult() override { return m_result; }

 private:
  basq::P<basq::IBase> m_result;
};

}  // namespace strx
