#pragma once
// A file system whose streams of one backed-up volume (its folder's path
// holds `marker`) fail grain reads a given number of times: the retry and
// skip tests of the disk and volume restorers.

#include "basq/Error.h"
#include "strxtest/ForwardingFileSystem.h"

namespace restoretest {

class CFailingGrainReads : public strxtest::CForwardingFileSystem {
 public:
  CFailingGrainReads(basq::IFileSystem* target, const basq::String& marker)
      : CForwardingFileSystem(target), m_marker(marker) {}
  class CStream : public strxtest::CForwardingStream {
   public:
    CStream(basq::IIOStream* target, CFailingGrainReads* owner) : CForwardingStream(target), m_owner(owner) {}
    void read(void* buffer, int64_t count) override {
      m_owner->maybeFail(count);
      CForwardingStream::read(buffer, count);
    }
    int64_t readLax(void* buffer, int64_t count) override {
      m_owner->maybeFail(count);
      return CForwardingStream::readLax(buffer, count);
    }

   private:
    CFailingGrainReads* m_owner;
  };
  basq::P<basq::IIOStream> createStream(const basq::CURI& uri, basq::IIOStream::Access access,
                                        basq::TFlags<basq::IIOStream::Flags> flags) override {
    basq::P<basq::IIOStream> s = CForwardingFileSystem::createStream(uri, access, flags);
    if (!uri.toString().contains(m_marker)) return s;
    return new CStream(s, this);
  }
  // Headers and grain tables are read in smaller pieces than a grain; the
  // first grain read is the partition table's, at opening.
  void maybeFail(int64_t count) {
    if (count < 65536 || grainReads++ == 0) return;
    if (failuresLeft > 0) {
      --failuresLeft;
      throw basq::CFileSystemError(basq::CFileSystemError::badSectors, "the test's unreadable sector");
    }
  }
  int failuresLeft = 0;
  int grainReads = 0;

 private:
  basq::String m_marker;
};

}  // namespace restoretest
