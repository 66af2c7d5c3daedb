/*
 * Checks how a reference from a folder index to its data is stored and loaded, for the two places
 * the data can be in: a data batch or a data item. A batch reference also carries sizes, digest
 * IDs, digest bytes and an offset, which a data item reference doesn't store. The tests write
 * through a memory stream, then read it back either field by field, to pin the layout, or through
 * load.
 */
#include <gtest/gtest.h>

#include "StreamHelpers.h"
#include "basq/Error.h"
#include "strx/EngineErrors.h"
#include "strx/FolderIndexData.h"

using basq::String;
using strx::CFolderIndexData;

namespace {

// A complete batch reference. The two digest IDs differ on purpose, so that swapping them in store
// or load would show.
CFolderIndexData batchRef() {
  CFolderIndexData d;
  d.setID("winstrm:alt");
  d.setContainerType(strx::DataBatchContainer);
  d.setContainerID("YWJj-1-B-2");
  d.setSize_Batch(1234);
  d.setBlockSize_Batch(4096);
  d.setBlockDigestID_Batch(strx::digestMD4);
  d.setFullDigestID_Batch(strx::digestSHA1);
  d.getFullDigestData_Batch().assign(reinterpret_cast<const unsigned char*>("\x01\x02\x03"), 3);
  d.setBatchOffset(77);
  return d;
}

TEST(FolderIndexData, BatchReferenceRoundTripKeepsDigestIDsApart) {
  strxtest::MemStream m;
  batchRef().store(m.out);
  // Read field by field, because a swap made in both store and load would cancel out in a round
  // trip.
  basq::CDataInStream& in = m.rewind();
  EXPECT_EQ(in.readString(), String("winstrm:alt"));
  EXPECT_EQ(in.readUInt8(), 2);
  EXPECT_EQ(in.readString(), String("YWJj-1-B-2"));
  EXPECT_EQ(in.readInt64(), 1234);
  EXPECT_EQ(in.readInt32(), 4096);
  EXPECT_EQ(in.readUInt8(), strx::digestMD4);  // block digest first
  EXPECT_EQ(in.readUInt8(), strx::digestSHA1);
  // The length of the digest. Its bytes are left unread here, and load below starts again from the
  // beginning.
  EXPECT_EQ(in.readInt32(), 3);

  CFolderIndexData back;
  back.load(m.rewind());
  EXPECT_EQ(back.getBlockDigestID_Batch(), strx::digestMD4);
  EXPECT_EQ(back.getFullDigestID_Batch(), strx::digestSHA1);
  EXPECT_EQ(back.getBatchOffset(), 77);
  ASSERT_EQ(back.getFullDigestData_Batch().size(), 3u);
  EXPECT_EQ(back.getFullDigestData_Batch()[2], 3);
  EXPECT_EQ(m.in.getRemaining(), 0);
}

TEST(FolderIndexData, EmptyDigestAndDataItemReference) {
  strxtest::MemStream m;
  CFolderIndexData empty = batchRef();
  empty.getFullDigestData_Batch().setUsed(0);
  empty.store(m.out);
  CFolderIndexData item;
  // The container type isn't set, so this also shows that a new reference points to a data item.
  item.setID("winmeta");
  item.setContainerID("item-7");
  item.setSize_Batch(99);  // not stored for a data item
  item.store(m.out);

  // The target starts with batch values, so anything that load fails to reset stays visible.
  CFolderIndexData back = batchRef();
  back.load(m.rewind());
  EXPECT_EQ(back.getFullDigestData_Batch().size(), 0u);
  // Not rewound: the second reference follows directly after the first in the same stream.
  back.load(m.in);
  EXPECT_EQ(back.getID(), String("winmeta"));
  EXPECT_EQ(back.getContainerType(), strx::DataItemContainer);
  // Neither the 99 set above nor the 1234 loaded before may appear, since batch fields go back to
  // -1.
  EXPECT_EQ(back.getSize_Batch(), -1);
  EXPECT_EQ(back.getBlockSize_Batch(), -1);
  EXPECT_EQ(back.getFullDigestID_Batch(), -1);
  EXPECT_EQ(back.getBlockDigestID_Batch(), -1);
  EXPECT_EQ(back.getBatchOffset(), -1);
  EXPECT_EQ(back.getFullDigestData_Batch().size(), 0u);
  EXPECT_EQ(m.in.getRemaining(), 0);
}

TEST(FolderIndexData, RefusesBadContainerTypesAndLengths) {
  // Both values lie just outside the known container types.
  for (uint8_t type : {0, 3}) {
    strxtest::MemStream m;
    m.out.writeString("x").writeUInt8(type).writeString("c");
    CFolderIndexData d;
    try {
      d.load(m.rewind());
      FAIL();
    } catch (const strx::CStreamFormatError& e) {
      EXPECT_EQ(e.getMessage(), String("Invalid container type in folder index data reference"));
      EXPECT_EQ(e.getCode(), 0);
    }
    // The ID is read before the type is checked, so a refused load leaves the object partly
    // filled. Callers must not go on using it.
    EXPECT_EQ(d.getID(), String("x"));
  }
  strxtest::MemStream m;
  m.out.writeString("x").writeUInt8(2).writeString("c").writeInt64(1).writeInt32(1).writeUInt8(1).writeUInt8(1);
  // The announced digest length is far beyond the end of the stream and must be refused.
  m.out.writeInt32(0x7fffff00);
  CFolderIndexData d;
  EXPECT_THROW(d.load(m.rewind()), strx::CStreamFormatError);
}

TEST(FolderIndexData, StoreRefusesUnsetDigestIDsAfterTheHead) {
  for (bool unsetFull : {true, false}) {
    CFolderIndexData d = batchRef();
    // -1 is the value that a digest ID has when it isn't set.
    if (unsetFull) d.setFullDigestID_Batch(static_cast<strx::DigestID>(-1));
    else d.setBlockDigestID_Batch(static_cast<strx::DigestID>(-1));
    strxtest::MemStream m;
    try {
      d.store(m.out);
      FAIL();
    } catch (const basq::CError& e) {
      EXPECT_EQ(e.getMessage(), String("Internal error: at least one of the folder index data digest IDs is not set."));
      EXPECT_EQ(e.getCode(), -1);
    }
    // The ID, container type and container ID are already in the stream when store throws, and
    // nothing after them. A caller that catches the error has to discard this output.
    basq::CDataInStream& in = m.rewind();
    EXPECT_EQ(in.readString(), String("winstrm:alt"));
    EXPECT_EQ(in.readUInt8(), 2);
    EXPECT_EQ(in.readString(), String("YWJj-1-B-2"));
    EXPECT_EQ(in.getRemaining(), 0);
  }
}

}  // namespace
