#pragma once
// The full digest and length of every stream of one source file, one block
// per work call and resumable. The full digest is the one the diff data
// analyzer computes while a data item is written (the full digest type's
// digest over the block digests), so the two compare directly.
//
// Stored state (version 1): int32 version, string path, string block
// digest type, block digest state, string full digest type, full digest
// state, int32 n and n strings to skip, bool finished, int32 n and n bytes
// read buffer, stream manager state, int32 stream index, string stream
// name, int32 block size, int64 hashed size, bool stream open, int32 n and
// n stream infos (string name, int64 size, int32 block size, int32 m and m
// bytes full digest).

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "reliq/Digest.h"
#include "strx/BackupFileSystemInterfaces.h"
#include "strx/BackupParams.h"
#include "strx/BackupPath.h"
#include "strx/DataItemBlockHashes.h"

namespace strx {

class CFileHasher : public basq::CBase {
 public:
  struct StreamInfo {
    basq::String name;
    int64_t size = 0;
    int32_t blockSize = 0;
    basq::TBuffer<unsigned char> fullDigest;
    // The stream's bytes as hashed, when they were read without an error
    // and within keepContentUpTo: whoever stores it need not read it
    // again, and stores exactly what the digest describes. The block
    // hashes (rolling checksum and digest of each block) come with them,
    // from the same read.
    bool hasContent = false;
    basq::P<basq::TBuffer<unsigned char>> content;
    basq::P<CDataItemBlockHashes> blockHashes;
    // Not read (deferStreams): size and block size are as the
    // stream stood when opened, and there is no full digest yet. Stored as
    // an empty digest, which a hashed stream never has.
    bool deferred = false;
  };

  // streamsToSkip may be null; seen as the file system's createStreamManager
  // takes it.
  CFileHasher(const CBackupParams* params, IBackupFileSystem* fileSystem, const CBackupPath& path,
              const basq::TArray<basq::String>* streamsToSkip,
              basq::IFileInfoBase::Type seen = basq::IFileInfoBase::typeUnknown);
  CFileHasher(const CBackupParams* params, IBackupFileSystem* fileSystem, basq::CDataInStream& state);

  // Opening the main stream or "winmeta" throws out of work; the next call
  // goes on with the following stream.
  void work();
  bool isFinished() const { return m_finished; }
  bool isAnyStreamOpen() const { return m_openStream != nullptr; }
  const basq::TArray<StreamInfo>& getStreamInfos() const { return m_streamInfos; }
  basq::PC<CBackupParams> getParams() const { return m_params; }
  basq::P<IBackupFileSystem> getFileSystem() const { return m_fileSystem; }
  int64_t getHashedDataSize() const;
  void storeState(basq::CDataOutStream& out) const;
  // Streams of at most this many bytes keep their content (not stored with
  // the state: a resumed hasher keeps none).
  void keepContentUpTo(int64_t bytes) { m_keepContentUpTo = bytes; }
  // Streams longer than `above` and at most `upTo` bytes when opened are
  // left for the caller to read once, hash and diff together (by default
  // none are).
  void deferStreams(int64_t above, int64_t upTo) {
    m_deferAbove = above;
    m_deferUpTo = upTo;
  }
  // What the caller found reading a deferred stream.
  void setDeferredStreamHash(size_t index, int64_t size, int32_t blockSize,
                             const basq::TBuffer<unsigned char>& fullDigest);

 private:
  void readBlock();
  // One block of a kept stream into the content; fewer bytes at its end.
  int64_t readIntoContent();
  void finishCurrentStream();
  void restoreOpenStream();

  basq::PC<CBackupParams> m_params;
  basq::P<IBackupFileSystem> m_fileSystem;
  CBackupPath m_path;
  basq::P<reliq::IDigest> m_blockDigest;
  basq::P<reliq::IDigest> m_fullDigest;
  bool m_finished = false;
  basq::TBuffer<unsigned char> m_readBuffer;
  basq::P<IFileStreamManager> m_streamManager;
  int32_t m_streamIndex = -1;
  basq::String m_streamName;
  basq::P<basq::IInStream> m_openStream;
  int64_t m_hashedSize = 0;
  int32_t m_blockSize = -1;
  basq::TArray<StreamInfo> m_streamInfos;
  basq::TArray<basq::String> m_streamsToSkip;
  int64_t m_keepContentUpTo = -1;
  int64_t m_deferAbove = -1;
  int64_t m_deferUpTo = -1;
  // Of the current stream: a failed read, whether this process read all of
  // it, and what it kept of it while within keepContentUpTo.
  bool m_readFailed = false;
  bool m_contentRead = false;
  bool m_keepingContent = false;
  basq::TBuffer<unsigned char> m_content;
  basq::P<CDataItemBlockHashes> m_contentHashes;
};

}  // namespace strx
