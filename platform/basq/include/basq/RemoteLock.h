#pragma once
// A writer's hold on a folder of a server that other machines reach too
// (WebDAV, the cloud services), where no lock outlives its process by
// itself: a folder is created only where none is (the servers refuse a
// second creation), and its file "owner" names the holder: machine (host
// name and boot), process (ID and start time) and the time it last renewed
// the record, which it does every minute while it holds.
//
// A newcomer that finds the folder takes it over when the record names a
// process of its own machine that no longer runs (as the kernel lets a
// killed process's local lock go), when the record was last renewed more
// than kLeaseMinutes ago by the newcomer's clock (a machine that went away),
// or when it holds no record a moment later (a holder killed between its
// two steps, or the empty lock file of earlier versions); otherwise it is
// refused with CLockFileError.

#include <string>

#include "basq/Base.h"
#include "basq/URI.h"

namespace basq {

class IFileSystem;

constexpr int kRemoteLockLeaseMinutes = 10;

// Held while the object lives; its end removes the record and the folder.
P<CBase> holdRemoteLock(IFileSystem* fileSystem, const CURI& uri);

// Whether a newcomer takes over a lock whose record holds these bytes (any
// bytes: they come from the server).
bool isRemoteLockRecordAbandoned(const std::string& record);

}  // namespace basq
