#include <gtest/gtest.h>

#include <vector>

#include "strx/BackupItem.h"
#include "strx/EngineErrors.h"

using strx::CBackupItem;

namespace {

struct Recorder : basq::CBase, CBackupItem::IListener {
  std::vector<std::string>* log;
  explicit Recorder(std::vector<std::string>* l) : log(l) {}
  void onSelectedChanged(CBackupItem* item) override { log->push_back("sel " + item->getName().toUTF8()); }
  void onSubItemsInitializedChanged(CBackupItem* item) override { log->push_back("init " + item->getName().toUTF8()); }
  void onRefreshingSubItemsBegin(CBackupItem* item) override { log->push_back("begin " + item->getName().toUTF8()); }
  void onRefreshingSubItemsEnd(CBackupItem* item) override { log->push_back("end " + item->getName().toUTF8()); }
};

basq::P<CBackupItem> item(const char* name) {
  basq::P<CBackupItem> i(new CBackupItem());
  i->setName(basq::String(name));
  return i;
}

// parent with sub-items a, b, c, all unselected.
struct Family {
  basq::P<CBackupItem> parent = item("P");
  basq::P<CBackupItem> a = item("a"), b = item("b"), c = item("c");
  Family() {
    parent->addSubItem(a.get());
    parent->addSubItem(b.get());
    parent->addSubItem(c.get());
  }
};

}  // namespace

TEST(BackupItemSelection, PropagatesUpAndDown) {
  struct Case {
    const char* what;
    CBackupItem::Selected parentBefore;
    std::vector<CBackupItem::Selected> subsBefore;
    int changed;
    CBackupItem::Selected to;
    CBackupItem::Selected parentAfter;
  };
  const CBackupItem::Selected N = CBackupItem::SelectedNone, A = CBackupItem::SelectedAll,
                              SOME = CBackupItem::SelectedSomeSubItems,
                              SELF = CBackupItem::SelectedSelfAndSomeSubItems;
  const Case cases[] = {
      {"one of none selected", N, {N, N, N}, 0, A, SOME},
      {"one of all unselected", A, {A, A, A}, 1, N, SELF},
      {"last unselected of partial selected", SOME, {A, A, N}, 2, A, A},
      {"last unselected of self-and-some selected", SELF, {A, N, A}, 1, A, A},
      {"last selected of all-selected unselected", SELF, {A, N, N}, 0, N, SELF},
      {"last selected of partial unselected", SOME, {N, N, A}, 2, N, SOME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Family f;
    // The starting point is reached through the public calls alone.
    basq::P<CBackupItem> subs[] = {f.a, f.b, f.c};
    if (c.parentBefore == A || c.parentBefore == SELF) f.parent->setSelected(A);
    for (int i = 0; i < 3; ++i) subs[i]->setSelected(c.subsBefore[i]);
    ASSERT_EQ(f.parent->getSelected(), c.parentBefore);
    subs[c.changed]->setSelected(c.to);
    EXPECT_EQ(f.parent->getSelected(), c.parentAfter);
  }
}

TEST(BackupItemSelection, ListenersHearDescendantsFirstThenAncestorsTopDownThenSelf) {
  std::vector<std::string> log;
  basq::P<Recorder> rec(new Recorder(&log));
  basq::P<CBackupItem> root = item("root"), mid = item("mid"), leaf = item("leaf"), kid = item("kid");
  root->addSubItem(mid.get());
  mid->addSubItem(leaf.get());
  leaf->addSubItem(kid.get());
  for (auto* i : {root.get(), mid.get(), leaf.get(), kid.get()}) i->setListener(rec.get());

  leaf->setSelected(CBackupItem::SelectedAll);
  // The chain of single children makes every ancestor fully selected.
  EXPECT_EQ(log, (std::vector<std::string>{"sel kid", "sel root", "sel mid", "sel leaf"}));
  EXPECT_EQ(root->getSelected(), CBackupItem::SelectedAll);

  log.clear();
  leaf->setSelected(CBackupItem::SelectedAll);
  EXPECT_TRUE(log.empty()) << "an unchanged state tells nobody";

  log.clear();
  root->toggleSelected();
  EXPECT_EQ(log, (std::vector<std::string>{"sel kid", "sel leaf", "sel mid", "sel root"}));
  EXPECT_EQ(kid->getSelected(), CBackupItem::SelectedNone);

  log.clear();
  root->setRefreshingSubItems(true);
  root->setRefreshingSubItems(true);
  root->setRefreshingSubItems(false);
  root->setSubItemsInitialized(true);
  root->setSubItemsInitialized(true);
  EXPECT_EQ(log, (std::vector<std::string>{"begin root", "end root", "init root"}));
}

TEST(BackupItemSelection, ToggleOfPartialUnselectsSubtree) {
  Family f;
  f.a->setSelected(CBackupItem::SelectedAll);
  ASSERT_EQ(f.parent->getSelected(), CBackupItem::SelectedSomeSubItems);
  f.parent->toggleSelected();
  EXPECT_EQ(f.parent->getSelected(), CBackupItem::SelectedNone);
  EXPECT_EQ(f.a->getSelected(), CBackupItem::SelectedNone);
}

TEST(BackupItemTree, InsertionTakesFullOrEmptyParentState) {
  basq::P<CBackupItem> sub = item("s"), subsub = item("ss");
  sub->addSubItem(subsub.get());
  sub->setSelected(CBackupItem::SelectedAll);

  Family none;
  none.parent->addSubItem(sub.get());
  EXPECT_EQ(sub->getSelected(), CBackupItem::SelectedNone);
  EXPECT_EQ(subsub->getSelected(), CBackupItem::SelectedNone);

  Family partial;
  partial.a->setSelected(CBackupItem::SelectedAll);
  sub->setSelected(CBackupItem::SelectedAll);
  partial.parent->insertSubItem(sub.get(), 0);
  EXPECT_EQ(sub->getSelected(), CBackupItem::SelectedAll);
  EXPECT_EQ(partial.parent->getSelected(), CBackupItem::SelectedSomeSubItems) << "not recomputed";
  // It moved: the first parent no longer holds it.
  EXPECT_EQ(none.parent->findSubItem(sub.get()), -1);
  EXPECT_EQ(partial.parent->findSubItem(sub.get()), 0);
  EXPECT_EQ(sub->getParentItem().get(), partial.parent.get());
}

TEST(BackupItemTree, SortedInsertAndLookups) {
  basq::P<CBackupItem> p = item("p");
  for (const char* n : {"B", "a", "c"}) p->addSubItem(item(n).get());
  p->insertSubItemSorted(item("b").get());
  basq::P<CBackupItem> a2 = item("a");
  p->insertSubItemSorted(a2.get());
  std::vector<std::string> names;
  for (int i = 0; i < p->getSubItemCount(); ++i) names.push_back(p->getSubItem(i)->getName().toUTF8());
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "b", "c"}));
  EXPECT_EQ(p->findSubItem(a2.get()), 2);
  EXPECT_EQ(p->findSubItemByName(u"a", 2), 2);
  EXPECT_EQ(p->findSubItemByName(u"a", 3), -1);

  p->getSubItem(0)->setInternalName(u"internal");
  EXPECT_EQ(p->findSubItemByInternalName(u"internal", 0), 0);
  EXPECT_EQ(p->findSubItemByInternalName(u"c", 0), 4) << "the name stands in for an empty internal name";
  EXPECT_EQ(p->findSubItemByInternalName(u"B", 0), -1);

  basq::TArray<basq::P<CBackupItem>> arr{item("z"), item("Z"), item("a")};
  CBackupItem::sortItems(arr);
  EXPECT_EQ(arr[0]->getName(), u"Z");
  EXPECT_EQ(arr[2]->getName(), u"z");

  basq::P<CBackupItem> removed = p->getSubItem(1);
  p->removeSubItem(removed.get());
  EXPECT_FALSE(removed->getParentItem());
  EXPECT_EQ(p->getSubItemCount(), 4);
}

TEST(BackupItemTree, FirstSelectedAndExternalPath) {
  basq::P<CBackupItem> root = item("C:\\Data");
  basq::P<CBackupItem> x = item("x"), y = item("y"), z = item("z");
  root->addSubItem(x.get());
  x->addSubItem(y.get());
  x->addSubItem(z.get());
  y->setOverridePathComponent(u"renamed");
  root->setSelected(CBackupItem::SelectedAll);
  y->setSelected(CBackupItem::SelectedNone);
  ASSERT_EQ(root->getSelected(), CBackupItem::SelectedSelfAndSomeSubItems);
  EXPECT_EQ(root->getFirstSelectedItemInTree().get(), z.get());
  EXPECT_EQ(y->getExternalBackupPath().getPath(), u"C:\\Data\\x\\renamed");
  EXPECT_EQ(root->getExternalBackupPath().getPathType().getTypeID(), strx::IBackupPathType::windowsPath);
}

namespace {

basq::P<CBackupItem> threeLevels() {
  basq::P<CBackupItem> root = item("C:\\");
  root->setInternalName(u"root-internal");
  root->setType(basq::IFileInfoBase::typeFolder);
  root->setSubItemsInitialized(true);
  for (int i = 0; i < 2; ++i) {
    basq::P<CBackupItem> f = item(i ? "beta" : "alpha");
    f->setType(basq::IFileInfoBase::typeFolder);
    f->setModifiedTime(basq::CTime::fromMicros(1600000000000000 + i));
    f->setOverridePathComponent(i ? u"over" : u"");
    root->addSubItem(f.get());
    for (int j = 0; j < 3; ++j) {
      basq::P<CBackupItem> leaf = item(j == 0 ? "one" : j == 1 ? "two" : "three");
      leaf->setType(basq::IFileInfoBase::typeFile);
      leaf->setSize(100 * j + i);
      f->addSubItem(leaf.get());
    }
  }
  root->getSubItem(0)->getSubItem(1)->setSelected(CBackupItem::SelectedAll);
  root->getSubItem(1)->getSubItem(2)->setIgnoreForDestPathGeneration(true);
  return root;
}

void expectSame(const CBackupItem& a, const CBackupItem& b) {
  EXPECT_EQ(a.getName(), b.getName());
  EXPECT_EQ(a.getInternalName(false), b.getInternalName(false));
  EXPECT_EQ(a.getSelected(), b.getSelected());
  EXPECT_EQ(a.getType(), b.getType());
  EXPECT_EQ(a.getSize(), b.getSize());
  EXPECT_EQ(a.getModifiedTime().toMicros(), b.getModifiedTime().toMicros());
  EXPECT_EQ(a.getOverridePathComponent(), b.getOverridePathComponent());
  EXPECT_EQ(a.getSubItemsInitialized(), b.getSubItemsInitialized());
  EXPECT_FALSE(b.getIgnoreForDestPathGeneration());
  ASSERT_EQ(a.getSubItemCount(), b.getSubItemCount());
  for (int i = 0; i < a.getSubItemCount(); ++i) {
    EXPECT_EQ(b.getSubItem(i)->getParentItem().get(), &b);
    expectSame(*a.getSubItem(i), *b.getSubItem(i));
  }
}

}  // namespace

TEST(BackupItemStream, ThreeLevelTreeRoundTrips) {
  basq::P<CBackupItem> root = threeLevels();
  ASSERT_EQ(root->getSubItem(0)->getSelected(), CBackupItem::SelectedSomeSubItems);
  basq::P<basq::CBufferStream> buf(new basq::CBufferStream());
  basq::CDataOutStream out(buf.get());
  root->storeTree(out);
  buf->seek(0);
  basq::CDataInStream in(buf.get());
  basq::P<CBackupItem> back(new CBackupItem());
  back->loadTree(in);
  EXPECT_TRUE(in.isEndOfStream());
  expectSame(*root, *back);

  basq::P<CBackupItem> deep = root->clone(true);
  expectSame(*root, *deep);
  basq::P<CBackupItem> shallow = root->clone(false);
  EXPECT_EQ(shallow->getSubItemCount(), 0);
  EXPECT_FALSE(shallow->getSubItemsInitialized());
  EXPECT_EQ(shallow->getInternalName(false), u"root-internal");
}

TEST(BackupItemStream, BadDataFailsWithFormatError) {
  auto load = [](const std::vector<uint8_t>& bytes) {
    basq::P<basq::CBufferStream> buf(new basq::CBufferStream());
    buf->write(bytes.data(), static_cast<int64_t>(bytes.size()));
    buf->seek(0);
    basq::CDataInStream in(buf.get());
    basq::P<CBackupItem> i(new CBackupItem());
    i->loadTree(in);
  };
  try {
    load({2});
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), u"Unknown version for backup item tree data: 2");
    EXPECT_EQ(e.getCode(), 1);
  }

  // A record that claims a billion sub-items.
  basq::P<basq::CBufferStream> buf(new basq::CBufferStream());
  basq::CDataOutStream out(buf.get());
  item("x")->storeTree(out);
  std::vector<uint8_t> bytes(buf->getBuffer().begin(), buf->getBuffer().end());
  bytes.resize(bytes.size() - 4);
  for (uint8_t b : {0x00, 0xca, 0x9a, 0x3b}) bytes.push_back(b);
  EXPECT_THROW(load(bytes), strx::CStreamFormatError);

  // A chain far deeper than any folder tree: fails cleanly, no stack overflow.
  basq::P<basq::CBufferStream> chain(new basq::CBufferStream());
  basq::CDataOutStream c(chain.get());
  for (int i = 0; i < 100000; ++i) {
    c.writeUInt8(3).writeString(u"d").writeString(u"").writeUInt8(0).writeUInt8(2);
    c.writeInt64(-1).writeInt64(0).writeString(u"").writeBool(false).writeInt32(1);
  }
  chain->seek(0);
  basq::CDataInStream in(chain.get());
  basq::P<CBackupItem> i(new CBackupItem());
  try {
    i->loadTree(in);
    FAIL();
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getCode(), 0);
  }
}
