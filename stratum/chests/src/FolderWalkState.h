#pragma once
// The walk position that the index rebuilder and the verifier store: the
// folder being listed, the folders still to list and the name of the entry
// the listing stands on. A loaded walk lists that folder again, first.

#include "basq/List.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "basq/URI.h"

namespace strx {

// string current folder, uint32 n, n pending folders, string resume name.
inline void storeFolderWalk(basq::CDataOutStream& out, const basq::CURI& currFolder,
                            const basq::TList<basq::CURI>& pending, const basq::String& resumeName) {
  out.writeString(currFolder.isEmpty() ? basq::String() : currFolder.toString(false));
  out.writeUInt32(static_cast<uint32_t>(pending.size()));
  for (const basq::CURI& f : pending) out.writeString(f.toString(false));
  out.writeString(resumeName);
}

inline void loadFolderWalk(basq::CDataInStream& in, basq::TList<basq::CURI>& pending, basq::String& resumeName) {
  pending.clear();
  const basq::String current = in.readString();
  if (!current.isEmpty()) pending.add(basq::CURI(current));
  const uint32_t n = in.readUInt32();
  // A folder URI takes at least its 4-byte length.
  in.requireRemaining(static_cast<int64_t>(n) * 4);
  for (uint32_t i = 0; i < n; ++i) {
    const basq::String folder = in.readString();
    if (!folder.isEmpty()) pending.add(basq::CURI(folder));
  }
  resumeName = in.readString();
}

}  // namespace strx
