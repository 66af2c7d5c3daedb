/*
 * Checks what happens to the state of a reverse incremental writer when it is copied, assigned or
 * moved. A derived class fills the inherited members and gives read access to them. The tests then
 * compare reference counts and list contents: counted objects are shared between copies, while
 * each copy has a list of its own.
 */
#include <gtest/gtest.h>

#include "diskform/VMDKReverseIncrementalWriter.h"

namespace {

using diskform::CVMDKReverseIncrementalWriter;
using WinPath = basq::TPathImpl<basq::CWindowsPathTraits>;

// The pass that owns the state fills it; the test stands in for it.
class FilledWriter : public CVMDKReverseIncrementalWriter {
 public:
  FilledWriter(const char* first, int grains, int64_t last) {
    m_firstPath = WinPath(basq::String(first));
    m_secondPath = WinPath(basq::String("D:\\second.vmdk"));
    m_object = new basq::CBase;
    // Entry i holds i, a new object and 10 * i, so with three grains the tail is 2 with a second
    // value of 20.
    for (int i = 0; i < grains; ++i) m_postponedGrains.add({i, new basq::CBase, 10 * i});
    m_lastValue = last;
  }
  using CVMDKReverseIncrementalWriter::operator=;
  FilledWriter(const FilledWriter&) = default;
  const WinPath& first() const { return m_firstPath; }
  basq::CBase* object() const { return m_object.get(); }
  const basq::TList<PostponedGrain>& grains() const { return m_postponedGrains; }
  int64_t last() const { return m_lastValue; }
};

TEST(ReverseIncrementalWriter, CopiesShareTheCountedStateAndCopyTheList) {
  FilledWriter a("C:\\first.vmdk", 3, 7);
  const int objectRefs = a.object()->getRefCount();
  const int grainRefs = a.grains().getHead().object->getRefCount();
  {
    FilledWriter copy(a);
    EXPECT_EQ(copy.first().toString(), a.first().toString());
    EXPECT_EQ(copy.object(), a.object());
    EXPECT_EQ(a.object()->getRefCount(), objectRefs + 1);
    ASSERT_EQ(copy.grains().getCount(), 3u);
    EXPECT_EQ(copy.grains().getTail().second, 20);
    EXPECT_EQ(a.grains().getHead().object->getRefCount(), grainRefs + 1);
    EXPECT_EQ(copy.last(), 7);
  }
  EXPECT_EQ(a.object()->getRefCount(), objectRefs) << "the copy let go of what it shared";
  EXPECT_EQ(a.grains().getHead().object->getRefCount(), grainRefs);
}

TEST(ReverseIncrementalWriter, AssignmentReplacesTheListAndSelfAssignmentKeepsIt) {
  FilledWriter longer("C:\\a.vmdk", 4, 1);
  FilledWriter shorter("C:\\b.vmdk", 2, 2);
  // The cast picks the base class's assignment, brought in by the using line, and not the one the
  // compiler makes for FilledWriter. Four entries must give way to two, not be added to.
  longer = static_cast<const CVMDKReverseIncrementalWriter&>(shorter);
  EXPECT_EQ(longer.grains().getCount(), 2u);
  EXPECT_EQ(longer.first().toString(), shorter.first().toString());
  EXPECT_EQ(longer.object(), shorter.object());
  EXPECT_EQ(longer.last(), 2);

  FilledWriter& self = shorter;
  // Source and target are one object: emptying the list before copying from it would lose both
  // entries.
  shorter = static_cast<const CVMDKReverseIncrementalWriter&>(self);
  EXPECT_EQ(shorter.grains().getCount(), 2u);
  EXPECT_EQ(shorter.grains().getTail().first, 1);

  CVMDKReverseIncrementalWriter moved(std::move(shorter));
  EXPECT_EQ(shorter.grains().getCount(), 2u) << "moving copies: the source keeps its state";
}

}  // namespace
