#pragma once
// The Outlook file system of the user running the caller: built in this
// process through MAPI when the mail client's MAPI DLL loads here, otherwise
// by the 32-bit helper program "stratumHelper32.exe", whose result (a
// virtual root folder factory as plan XML) is read back. Never fails: any
// error leaves an empty "|$outlook|/" root and is logged. The helper runs
// only when it and its folder belong to root and are closed to other users'
// writes.

#include "strx/OutlookFileSystem.h"

namespace strx {

basq::P<COutlookFileSystem> createOutlookFileSystem64BitSafe(IBackupFileSystem* realFileSystem, bool ntService);

}  // namespace strx
