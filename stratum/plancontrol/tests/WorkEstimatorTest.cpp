// The background work estimator against python3's os.walk over the same
// tree, and across a stop, a stored state and a resume.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "PlanControlTestSupport.h"
#include "basq/Thread.h"
#include "strx/BackgroundBackupWorkEstimator.h"
#include "strx/BackupFileSystem.h"
#include "strx/PlanSources.h"
#include "strx/VirtualRootFileSystems.h"
#include "strxtest/WaitFor.h"

namespace plancontroltest {
namespace {

using strx::CBackgroundBackupWorkEstimator;

struct Counts {
  int64_t files = 0, folders = 0, links = 0, others = 0, bytes = 0;
  bool operator==(const Counts&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << "files " << c.files << ", folders " << c.folders << ", links " << c.links << ", others " << c.others
           << ", bytes " << c.bytes;
}

Counts countsOf(CBackgroundBackupWorkEstimator& e) {
  return {e.getFileCount(), e.getFolderCount(), e.getSymLinkCount(), e.getOtherItemCount(),
          e.getTotalFileMainDataSize()};
}

// What os.walk sees below the root, links not followed.
Counts pythonCounts(const std::string& root) {
  const std::string script =
      "import os,sys\n"
      "f=d=l=o=b=0\n"
      "for top,dirs,files in os.walk(sys.argv[1]):\n"
      "  for n in dirs+files:\n"
      "    p=os.path.join(top,n)\n"
      "    if os.path.islink(p): l+=1\n"
      "    elif os.path.isdir(p): d+=1\n"
      "    elif os.path.isfile(p): f+=1; b+=os.path.getsize(p)\n"
      "    else: o+=1\n"
      "print(f,d,l,o,b)\n";
  std::istringstream in(strxtest::mustRunTool("python3 -c " + strxtest::shellQuote(script) + " " +
                                              strxtest::shellQuote(root)));
  Counts c;
  in >> c.files >> c.folders >> c.links >> c.others >> c.bytes;
  return c;
}

// Bytes written, then read back from the start.
struct Buffer {
  P<basq::TBuffer<unsigned char>> bytes = new basq::TBuffer<unsigned char>();
  P<basq::CBufferStream> writer = new basq::CBufferStream(bytes);
  basq::CDataOutStream out{*writer};
  P<basq::CBufferStream> reader;
  std::unique_ptr<basq::CDataInStream> in;
  basq::CDataInStream& rewind() {
    reader = new basq::CBufferStream(bytes);
    in = std::make_unique<basq::CDataInStream>(*reader);
    return *in;
  }
};

// A walk ends (a stopped one too); the failure line shows its counts so far.
bool waitFinished(CBackgroundBackupWorkEstimator& e) {
  return strxtest::waitFor(
      "the walk's end", [&] { return e.isFinished(); },
      [&] { return "not finished; counted " + strxtest::describe(countsOf(e)); });
}

// Stops the walk it paces at its third folder.
struct StoppingPace : basq::CBase, strx::IPaceController {
  std::atomic<int> calls{0};
  void waitIfNecessary() override {
    if (++calls == 3) basq::CThread::getCurrentThread()->signalStop();
  }
};

struct WorkEstimator : PlanWorld {
  P<strx::IBackupFileSystem> files = new strx::CBackupFileSystem(nullptr, nullptr);
  P<strx::IBackupFileSystem> fileSystem = strx::aggregateFileSystemWithVirtualFileSystems(files.get(), plan.get());
  P<CBackgroundBackupWorkEstimator> start(strx::IPaceController* pace = nullptr) {
    P<basq::ITEnum<P<strx::IFileSet>>> sets = strx::createFileSetIEnumFromPlan(plan.get());
    return new CBackgroundBackupWorkEstimator(sets.get(), fileSystem.get(), 0, pace);
  }
  void tree() {
    for (int i = 0; i < 12; ++i)
      for (int j = 0; j < 3; ++j) put(data + "/d" + std::to_string(i) + "/s" + std::to_string(j) + "/f.bin",
                                      std::string(static_cast<size_t>(i * 100 + j), 'x'));
    put(data + "/empty.txt", "");
    fs::create_directories(data + "/emptyFolder");
    fs::create_symlink(data + "/a/one.txt", data + "/link-to-file");
    fs::create_symlink(data + "/d1", data + "/link-to-folder");
    fs::create_symlink(data + "/nowhere", data + "/dangling");
    ASSERT_EQ(::mkfifo((data + "/pipe").c_str(), 0600), 0);
  }
};

TEST_F(WorkEstimator, CountsWhatOsWalkSeesWithoutFollowingLinks) {
  tree();
  P<CBackgroundBackupWorkEstimator> e = start();
  ASSERT_TRUE(waitFinished(*e));
  EXPECT_EQ(countsOf(*e), pythonCounts(data));
}

TEST_F(WorkEstimator, AnEmptySelectionFinishesWithNothingCounted) {
  plan = makePlan(u"plan-46", u"storage");
  plan->getInclusionRules()->clear();
  P<CBackgroundBackupWorkEstimator> e = start();
  ASSERT_TRUE(waitFinished(*e));
  EXPECT_EQ(countsOf(*e), Counts());
}

TEST_F(WorkEstimator, AStoppedWalkStoredAndResumedEndsWithTheSameTotals) {
  tree();
  P<StoppingPace> pace(new StoppingPace());
  P<CBackgroundBackupWorkEstimator> e = start(pace.get());
  ASSERT_TRUE(waitFinished(*e)) << "a stopped walk counts as finished";
  Buffer m;
  e->storeState(m.out);
  const Counts partial = countsOf(*e);
  EXPECT_LT(partial.files, pythonCounts(data).files) << "stopped early";
  basq::CDataInStream& in = m.rewind();
  P<CBackgroundBackupWorkEstimator> resumed(new CBackgroundBackupWorkEstimator(fileSystem.get(), in, 0, nullptr));
  ASSERT_TRUE(waitFinished(*resumed));
  EXPECT_EQ(countsOf(*resumed), pythonCounts(data));

  // A finished walk stored again starts no thread and keeps its totals.
  Buffer again;
  resumed->storeState(again.out);
  P<CBackgroundBackupWorkEstimator> done(new CBackgroundBackupWorkEstimator(fileSystem.get(), again.rewind(), 0, nullptr));
  EXPECT_TRUE(done->isFinished());
  EXPECT_EQ(countsOf(*done), pythonCounts(data));
}

TEST_F(WorkEstimator, AnotherStateVersionIsRefused) {
  Buffer m;
  m.out.writeUInt8(2);
  try {
    CBackgroundBackupWorkEstimator e(fileSystem.get(), m.rewind(), 0, nullptr);
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), u"Wrong version of CBackgroundBackupWorkEstimator state stream");
    EXPECT_EQ(e.getCode(), 1);
  }
}

}  // namespace
}  // namespace plancontroltest
