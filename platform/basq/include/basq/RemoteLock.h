#pragma once
// A writer's hold on a folder of a server that other machines reach too
// (WebDAV, the cloud services), where no lock outlives its process by
// itself. The lock is a folder whose file "owner" names the holder: machine
// (host name and boot), process (ID and start time), a token of its own and
// the time it last renewed the record by its own clock (for earlier
// versions, which judge by it), which it does every minute while it holds.
//
// No answer of the server is taken on trust, since any may be lost or slow:
// a writer makes its folder and record under a name of its own beside the
// lock, then moves that folder to the lock's name without overwriting (the
// servers refuse a move onto an existing name), so the lock never shows
// without its whole record; it holds the lock only once it has read its own
// token back there.
//
// A newcomer that finds the lock takes it over when the record names a
// process of its own machine that no longer runs (as the kernel lets a
// killed process's local lock go), when the server dates the record's last
// write more than kRemoteLockLeaseMinutes before the newcomer's own record,
// which it wrote a moment ago (one clock, the server's, dates both: no
// machine's clock counts, however far off it is), or when it holds no whole
// record a moment later (the empty lock file or the record-less folder of
// earlier versions); otherwise it is refused with CLockFileError. A
// takeover moves the left lock to a name of the newcomer's own, so of two
// newcomers only one can; a lock that turns out to have changed since it
// was judged is moved back. Once it holds, a writer removes what dead
// writers left beside the lock: the locks newcomers moved aside, and the
// staging folders the server dates older than the lease.
//
// The holder reads its token back at every renewal and wherever its caller
// asks (check with askServer: before a write of what the lock guards), and
// counts the lock lost once its token is gone or once its last confirmed
// renewal is older than the lease less a margin by its own clocks (the time
// since boot with and without sleep, the larger: a holder that slept, was
// paused or could not reach the server): from then on check throws
// CLockLostError and the holder writes no more. A pause that no clock of its
// own saw (a virtual machine's host that stopped it) it learns at its next
// read-back; what it wrote in between went under names of its own, which
// the newcomer's takeover leaves nothing to move from (see the write cache).

#include <cstdint>
#include <functional>
#include <string>

#include "basq/Base.h"
#include "basq/String.h"
#include "basq/URI.h"

namespace basq {

class IFileSystem;

constexpr int kRemoteLockLeaseMinutes = 10;
// The holder gives up this much before a newcomer may take over.
constexpr int kRemoteLockClockMarginMinutes = 2;

class CRemoteLockHold : public CBase {
 public:
  // Throws CLockLostError once the lock is not this holder's. askServer:
  // the record is read back first; otherwise only what the renewals found
  // and the time since the last of them count.
  virtual void check(bool askServer) = 0;
  // One renewal now, on the caller's thread (the renewer does one a minute).
  virtual void renewNow() = 0;
  // The holder's token: a name of its own for what it stages.
  virtual String getToken() const = 0;
};

// Who takes the lock and the clock it judges by; the defaults are this
// process and this machine. A test stands for writers of other machines
// and moves time on.
struct RemoteLockParty {
  std::string machine;                       // empty: this machine's name
  std::function<int64_t()> clock;            // seconds; empty: the system's
  bool renewsByItself = true;                // a renewer thread, every minute
};

// Held while the object lives; its end removes the record and the folder
// while they are still this holder's.
P<CRemoteLockHold> holdRemoteLock(IFileSystem* fileSystem, const CURI& uri, const RemoteLockParty& party);
// As the party set last below (this process by default): how CLockFile takes it.
P<CRemoteLockHold> holdRemoteLock(IFileSystem* fileSystem, const CURI& uri);
// A test that runs several writers of other machines through the storage.
void setDefaultRemoteLockParty(const RemoteLockParty& party);

// Whether a newcomer takes over a lock whose record holds these bytes (any
// bytes: they come from the server) whatever the server's dates say: a
// record cut short or not ours, or one of a process of this machine that
// no longer runs. The time the record gives counts for nothing.
bool isRemoteLockRecordAbandoned(const std::string& record);

// Whether name, in the lock's folder, is the lock lockName or one of the
// names its writers make beside it on their way in or out.
bool isRemoteLockName(const String& name, const String& lockName);

}  // namespace basq
