#pragma once
// What the diff of a changed stream needs to know of its previous backup:
// the stream records of a path and the cached block hashes of a stream.
// The client-side state database answers it.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/String.h"
#include "strx/BackupPath.h"
#include "strx/DataItemBlockHashes.h"

namespace strx {

class IBackupStreamHistory : public virtual basq::IBase {
 public:
  enum ContainerType : int32_t { containerDataItem = 1, containerDataBatch = 2 };

  struct StreamInfo {
    int64_t streamID = -1;
    basq::String name;
    int64_t size = -1;
    int32_t blockSize = -1;
    int32_t blockDigestID = -1;
    int32_t fullDigestID = -1;
    basq::TBuffer<unsigned char> fullDigest;
    int32_t containerType = -1;
    // The data item ID or the data batch ID.
    basq::String containerID;
    // Where the stream starts inside its batch; -1 for a data item. Every
    // stored form (folder index entries, run states, the state database's
    // staging) keeps it in 32 bits.
    int32_t batchOffset = -1;
  };

  virtual int64_t getPathID(const CBackupPath& path) = 0;
  // Replaces infos with every stream record of the path.
  virtual void loadStreamInfos(int64_t pathID, basq::TArray<StreamInfo>& infos) = 0;
  // False when the cache holds nothing for the stream.
  virtual bool loadStreamBlockHashCache(int64_t streamID, CDataItemBlockHashes& hashes) = 0;
};

}  // namespace strx
