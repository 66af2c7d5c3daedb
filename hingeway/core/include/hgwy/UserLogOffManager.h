#pragma once
// Follows the automatic shutdown that the backup service announces: each
// service status hands over its log-off time (the invalid time while none
// is pending). Scheduling the Windows user's log-off comes with the
// log-off manager's own work; until then the time is only kept.

#include "basq/Base.h"
#include "basq/Mutex.h"
#include "basq/Time.h"

namespace hgwy {

class UserLogOffManager : public basq::CBase {
 public:
  // On the status client's thread.
  void updateLogOffTime(const basq::CTime& logOffTime);
  basq::CTime getLogOffTime();

 private:
  basq::CMutex m_mutex;
  basq::CTime m_logOffTime;  // guarded by m_mutex
};

}  // namespace hgwy
