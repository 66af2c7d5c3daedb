#pragma once
// CAccessControl: who may use an object. Accounts are named by SID text:
// a local user is "S-1-22-1-<uid>", a local group "S-1-22-2-<gid>", the
// administrators group "S-1-5-32-544" (uid 0 on this platform),
// interactive users "S-1-5-4" (the users logged on to the machine, as
// CSystemManager::isLoggedOnUser tells at the moment of the check) and
// everyone "S-1-1-0".

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "basq/Base.h"
#include "basq/String.h"

namespace basq {

class CAccessControl : public CBase {
 public:
  CAccessControl() = default;
  explicit CAccessControl(const String& objectPath) : m_path(objectPath) {}

  const String& getObjectPath() const { return m_path; }
  void grantFullAccess(const String& sid) { m_sids.push_back(sid); }
  void allowUID(int64_t uid) { grantFullAccess(userSID(uid)); }
  const std::vector<String>& getGrantedSIDs() const { return m_sids; }

  // Whether a process of that user (and primary group) is granted access.
  bool admits(int64_t uid, int64_t gid = -1) const;

  static String userSID(int64_t uid) { return "S-1-22-1-" + toString(uid); }
  static String groupSID(int64_t gid) { return "S-1-22-2-" + toString(gid); }
  static String adminGroupSID() { return "S-1-5-32-544"; }
  static String everyoneSID() { return "S-1-1-0"; }
  static String interactiveSID() { return "S-1-5-4"; }

  // Administrators (root) and the user this process runs as: what the
  // service's own endpoints and switches admit.
  static P<CAccessControl> adminsAndProcessUser();
  // Those and the users logged on to the machine at the moment of each
  // check: what the service admits to the endpoints its users' programs
  // command and follow.
  static P<CAccessControl> adminsProcessUserAndLoggedOnUsers();

 private:
  String m_path;
  std::vector<String> m_sids;
};

}  // namespace basq
