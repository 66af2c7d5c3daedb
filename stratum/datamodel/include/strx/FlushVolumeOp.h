#pragma once
// Flushes the write caches of one volume on a thread of its own
// ("strx.flushVolumeOp"). The creator starts it and hands it out as an
// operation; denied access and unsupported flushing only warn.

#include "basq/Path.h"
#include "basq/Signal.h"
#include "basq/Thread.h"
#include "strx/IOperation.h"

namespace strx {

class CFlushVolumeOp : public basq::CThread, public virtual IOperation {
 public:
  explicit CFlushVolumeOp(const basq::TPathImpl<basq::CWindowsPathTraits>& volumeRoot);
  ~CFlushVolumeOp() override;

  // True once done; then a failure is thrown here.
  bool waitFinished(int timeoutMillis) override;
  basq::P<basq::IBase> getResult() override;

 protected:
  void runImpl() override;
  void onRunFinished() override;

 private:
  void throwThreadError() const;

  basq::TPathImpl<basq::CWindowsPathTraits> m_volumeRoot;
  basq::CSignal m_done;
};

}  // namespace strx
