/*
 * Answers whether a user and group are let in by a list of SIDs, and builds two ready lists:
 * administrators with the process's effective user, and the same widened by the interactive users.
 */
#include "basq/AccessControl.h"

#include <unistd.h>

#include "basq/SystemManager.h"

namespace basq {

bool CAccessControl::admits(int64_t uid, int64_t gid) const {
  for (const String& s : m_sids) {
    if (s == everyoneSID()) return true;
    // The administrators' group is matched by uid 0 alone; the gid plays no part here.
    if (s == adminGroupSID() && uid == 0) return true;
    if (uid >= 0 && s == userSID(uid)) return true;
    if (gid >= 0 && s == groupSID(gid)) return true;
  }
  // Asked last: it reads the machine's sessions.
  for (const String& s : m_sids)
    if (s == interactiveSID()) return CSystemManager::get().isLoggedOnUser(uid);
  return false;
}

P<CAccessControl> CAccessControl::adminsAndProcessUser() {
  P<CAccessControl> access(new CAccessControl());
  access->grantFullAccess(adminGroupSID());
  access->allowUID(static_cast<int64_t>(::geteuid()));
  return access;
}

P<CAccessControl> CAccessControl::adminsProcessUserAndLoggedOnUsers() {
  P<CAccessControl> access = adminsAndProcessUser();
  access->grantFullAccess(interactiveSID());
  return access;
}

}  // namespace basq
