/*
 * Checks a proxy that hands out stream managers and iterators before the file system behind it is
 * ready, and creates the real ones only when they are needed. The fixture stacks the proxy on a
 * gated file system, which holds back waiting callers until its gate is set and counts what is
 * created, and that on a real one mapped to a temporary folder. Tests act while the gate is
 * closed, open it, and then compare counters and stored bytes. The last test is separate and
 * builds an aggregate file system without virtual roots.
 */
#include <gtest/gtest.h>

#include <thread>

#include "basq/Stream.h"
#include "basq/Thread.h"
#include "strx/BackupFileSystem.h"
#include "strx/EngineErrors.h"
#include "strx/LazyInitFileSystemProxy.h"
#include "strx/VirtualRootFileSystems.h"
#include "strxtest/GatedBackupFileSystem.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

using basq::P;
using basq::String;
using namespace strx;
using strxtest::CGatedBackupFileSystem;

namespace {

using Bytes = std::vector<unsigned char>;

Bytes store(const IFileStreamManager& m) {
  basq::TBuffer<unsigned char> buffer;
  P<basq::CBufferStream> s(new basq::CBufferStream(&buffer));
  basq::CDataOutStream out(s.get());
  m.storeState(out);
  return Bytes(buffer.begin(), buffer.end());
}

// The stored form of a proxy: version, path, flag, int32 n, n bytes.
Bytes proxyState(uint8_t version, const String& path, int flag, const Bytes& inner) {
  basq::TBuffer<unsigned char> buffer;
  P<basq::CBufferStream> s(new basq::CBufferStream(&buffer));
  basq::CDataOutStream out(s.get());
  out.writeUInt8(version);
  out.writeString(path);
  // A negative flag leaves the field out altogether, which is the layout of version 1.
  if (flag >= 0) out.writeBool(flag != 0);
  out.writeInt32(int32_t(inner.size()));
  if (!inner.empty()) out.write(inner.data(), int64_t(inner.size()));
  return Bytes(buffer.begin(), buffer.end());
}

// The buffer is gone when this returns, so the manager must have taken everything it needs from
// the stream by then; it cannot come back for the inner state once the file system is ready.
P<IFileStreamManager> load(CLazyInitFileSystemProxy& proxy, const Bytes& bytes) {
  basq::TBuffer<unsigned char> buffer(bytes.data(), bytes.size());
  P<basq::CBufferStream> s(new basq::CBufferStream(&buffer));
  basq::CDataInStream in(s.get());
  return proxy.createStreamManagerWithState(in);
}

class LazyInitFileSystemProxyTest : public ::testing::Test {
 protected:
  LazyInitFileSystemProxyTest() {
    strxtest::writeFile(m_dir / "a.txt", "abc");
    m_mapper.addMapping(CBackupPath(u"C:\\src"), basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(String(m_dir.str())), false));
    m_real = new CBackupFileSystem(nullptr, &m_mapper);
    m_gated = new CGatedBackupFileSystem(m_real);
    m_proxy = new CLazyInitFileSystemProxy(m_gated);
  }
  // Goes straight to the real file system, past the gate and its counters, so working out the
  // expected bytes neither blocks nor changes the counts being tested.
  Bytes realState(const String& path, bool flag) {
    return store(*m_real->createStreamManager(CBackupPath(path), flag, basq::IFileInfoBase::typeUnknown));
  }

  strxtest::TempDir m_dir;
  // Declared before m_real, which is given its address, so that it is destroyed after the
  // fixture's own pointers to the file systems.
  CPathToURIMapper m_mapper;
  P<CBackupFileSystem> m_real;
  P<CGatedBackupFileSystem> m_gated;
  P<CLazyInitFileSystemProxy> m_proxy;
};

}  // namespace

TEST_F(LazyInitFileSystemProxyTest, AProxyStoredBeforeTheFileSystemIsReadyKeepsItsState) {
  const String path(u"C:\\src\\a.txt");
  // Made and stored before the snapshot is ready: no inner state.
  P<IFileStreamManager> fresh = m_proxy->createStreamManager(CBackupPath(path), true, basq::IFileInfoBase::typeUnknown);
  // The gate is still closed here, so storing must not wait for the file system; it writes path,
  // flag and a length of 0.
  const Bytes empty = store(*fresh);
  EXPECT_EQ(empty, proxyState(2, path, 1, {}));
  // Loaded with a state of n bytes and stored again: the same n bytes, any
  // number of times.
  const Bytes withInner = proxyState(2, path, 1, realState(path, true));
  P<IFileStreamManager> loaded = load(*m_proxy, withInner);
  EXPECT_EQ(store(*load(*m_proxy, store(*loaded))), withInner);
  // Creating, loading and storing so far has reached neither way of making a real manager.
  EXPECT_EQ(m_gated->streamManagersCreated + m_gated->streamManagersRestored, 0);

  m_gated->gate.set();
  // The empty one makes a fresh manager from path and flag.
  P<IFileStreamManager> again = load(*m_proxy, empty);
  char bytes[3] = {};
  again->openStream(String())->read(bytes, 3);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  EXPECT_EQ(m_gated->streamManagersCreated, 1);
  // Once ready, storing writes the real manager's state, even unused: for
  // the loaded one, that of the manager restored from its state.
  EXPECT_EQ(store(*loaded), withInner);
  EXPECT_EQ(m_gated->streamManagersRestored, 1);
  P<IFileStreamManager> unused =
      m_proxy->createStreamManager(CBackupPath(u"C:\\src\\b.txt"), false, basq::IFileInfoBase::typeUnknown);
  // The file b.txt does not exist. Storing needs only the manager's state and opens no stream, so
  // that does not matter.
  EXPECT_EQ(store(*unused), proxyState(2, u"C:\\src\\b.txt", 0, realState(u"C:\\src\\b.txt", false)));
  EXPECT_EQ(m_gated->streamManagersCreated, 2);
}

TEST_F(LazyInitFileSystemProxyTest, StoredVersionsOneAndTwoAreReadOthersRefused) {
  const String path(u"C:\\src\\a.txt");
  // Version 1 has no flag: it reads as false.
  P<IFileStreamManager> v1 = load(*m_proxy, proxyState(1, path, -1, {}));
  // Storing always writes version 2, so a version 1 state comes back with the flag added as 0.
  EXPECT_EQ(store(*v1), proxyState(2, path, 0, {}));
  for (uint8_t version : {uint8_t(0), uint8_t(3)}) {
    try {
      load(*m_proxy, proxyState(version, path, 0, {}));
      FAIL() << "version " << int(version) << " loaded";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), 1);
      EXPECT_EQ(e.getMessage(),
                u"Unsupported version of CFileSystemProxyBase::CFileStreamManagerProxy state stream: " +
                    basq::toString(version));
    }
  }
  // A length the stream cannot hold is refused before anything is sized.
  Bytes bad = proxyState(2, path, 0, {});
  // With an empty inner state the length is the last four bytes. Setting the final one to 0x7f
  // claims at least 127 bytes, whatever the byte order, while none follow.
  bad[bad.size() - 1] = 0x7f;
  EXPECT_THROW(load(*m_proxy, bad), CStreamFormatError);
}

TEST_F(LazyInitFileSystemProxyTest, IteratorsAreMadeOnFirstUseAfterTheWait) {
  P<IBackupFileSystemIterator> unused = m_proxy->createIterator();
  P<IBackupFileSystemIterator> used = m_proxy->createIterator();
  EXPECT_EQ(m_gated->waitCalls, 0);
  std::thread opener([this] {
    // The delay gives the main thread time to reach the wait. If the gate opens earlier, the call
    // simply does not block and the checks still hold.
    basq::CThread::sleep(30);
    m_gated->gate.set();
  });
  used->enqueueFolder(CBackupPath(u"C:\\src"));  // blocks until the gate opens
  // Joined before the next ASSERT, which may leave the test: destroying a thread that is still
  // joinable ends the whole program.
  opener.join();
  ASSERT_TRUE(used->next());
  EXPECT_EQ(used->getItemBackupName(), String(u"a.txt"));
  EXPECT_FALSE(used->next());
  EXPECT_EQ(m_gated->iteratorsCreated, 1);
  // Releasing an iterator that was never used must not create the real one just to let it go; the
  // count stays at 1.
  unused = nullptr;
  EXPECT_EQ(m_gated->iteratorsCreated, 1);
}

TEST_F(LazyInitFileSystemProxyTest, AFailedCreationLeavesTheProxyWaitingForTheNextTry) {
  m_gated->gate.set();
  // Used up by one creation, so the first openStream fails and the second, on the same manager,
  // goes through.
  m_gated->queueFailure([] { throw basq::CError(u"snapshot and live files both failed", u"test", 7); });
  P<IFileStreamManager> streams =
      m_proxy->createStreamManager(CBackupPath(u"C:\\src\\a.txt"), false, basq::IFileInfoBase::typeUnknown);
  try {
    streams->openStream(String());
    FAIL() << "no error";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getDomain(), String(u"test"));  // passed through unchanged
  }
  // The failed try is not counted and leaves no half-made manager behind, which is why the next
  // call can start over.
  EXPECT_EQ(m_gated->streamManagersCreated, 0);
  EXPECT_TRUE(streams->openStream(String()));
  EXPECT_EQ(m_gated->streamManagersCreated, 1);
}

TEST(AggregateWithVirtualRoots, APlanWithoutSmartRuleRootsServesItsFileSystemAlone) {
  strxtest::TempDir dir;
  strxtest::writeFile(dir / "x", "1");
  CPathToURIMapper mapper;
  mapper.addMapping(CBackupPath(u"C:\\src"), basq::CURI(basq::TPathImpl<basq::CUnixPathTraits>(String(dir.str())), false));
  P<CBackupFileSystem> real(new CBackupFileSystem(nullptr, &mapper));
  P<CAggregateFileSystem> fs = aggregateFileSystemWithVirtualFileSystems(real, nullptr);
  // Just the one entry for the real file system: the null second argument adds no virtual roots.
  ASSERT_EQ(fs->getDescription()->getEntries().size(), 1u);
  EXPECT_EQ(fs->getFileInfo(CBackupPath(u"C:\\src\\x"), false)->getSize(), 1);
}
