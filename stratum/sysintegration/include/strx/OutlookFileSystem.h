#pragma once
// The data files of the mail client's MAPI profiles as virtual files below
// "|$outlook|/", one folder per profile, each file backed by the real data
// file. Discovery walks the profiles through MAPI in this process and never
// fails: an error skips the provider, service or profile it happened in, and
// one outside the loops (no MAPI at all, as on this machine) leaves the tree
// as far as it got, at least the empty root.

#include "strx/AppDataFileSystems.h"
#include "win/Mapi.h"

namespace strx {

class COutlookFileSystem : public CAppDataFileSystem {
 public:
  COutlookFileSystem(IBackupFileSystem* realFileSystem, bool ntService);
  COutlookFileSystem(IBackupFileSystem* realFileSystem, IVirtualFolder* root)
      : CAppDataFileSystem(realFileSystem, root) {}

  // A new empty folder at "|$outlook|/".
  static basq::P<CVirtualFolder> createRootFolder();
  // The stem (cut to 64 characters), "-", the service UID, "-", the
  // provider UID (32 upper-case hexadecimal digits each), the extension.
  static basq::String getDataFileEntryName(const basq::String& dataFilePath, const win::MAPIUID& serviceUID,
                                           const win::MAPIUID& providerUID);
};

}  // namespace strx
