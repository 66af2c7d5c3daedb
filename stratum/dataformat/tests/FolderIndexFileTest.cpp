/*
 * Checks folder index parts by taking the same entries through two implementations, the writer and
 * reader under test and a python3 script, and comparing the results. Entries go into a
 * CFolderIndexWriter, storedBytes turns the part into bytes, and either CFolderIndexReader or the
 * script reads them back. Both readings become flat maps of text keys and values, so one map
 * comparison covers each field, including fields that must be absent. Other tests resume a writer
 * from its saved state, feed the reader damaged content written past the writer's entry methods,
 * and check how meta information is copied and compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FormatTestHelpers.h"
#include "basq/Error.h"
#include "strx/BackupFileInfo.h"
#include "strx/EngineErrors.h"
#include "strx/FolderIndexFile.h"

namespace strx {
namespace {

using basq::CTime;
using basq::IFileInfoBase;
using basq::String;
using basq::TBuffer;
using strxtest::Flat;
using strxtest::InBytes;
using strxtest::storedBytes;

std::string num(int64_t v) { return std::to_string(v); }

// What a reader holds, in the keys of the python3 decoder.
Flat readerFlat(const TBuffer<unsigned char>& part) {
  // The map is compared whole with the script's output, so a key added here without its
  // counterpart there, or the reverse, fails the comparison just as a wrong value does.
  InBytes in(part);
  CFolderIndexReader r;
  r.load(in.in, strxtest::keyCache().get());
  Flat f;
  // The version values here and under "meta." are constants, not values read from the part.
  // ReaderRefusesDamagedEntries shows that version 2 is refused in both places.
  f["headerVersion"] = "1";
  f["changedCount"] = num(r.getHeader().getChangedEntryCount());
  f["unchangedCount"] = num(r.getHeader().getUnchangedEntryCount());
  int n = 0;
  for (; r.next(); ++n) {
    std::string e = "entries." + num(n) + ".";
    f[e + "type"] = num(r.getCurrType());
    f[e + "name"] = r.getCurrName().toUTF8();
    // A deleted entry has only its type and name. Further keys would be missing from the script's
    // map, so the loop goes on before asking for them.
    if (r.getCurrType() == folderIndexEntryDeleted) continue;
    f[e + "changed"] = r.getCurrChanged() ? "1" : "0";
    f[e + "nodeID"] = num(r.getCurrNodeID());
    if (r.getCurrType() == folderIndexEntryWithKnownHardLink)
      f[e + "hardLinkedPath"] = r.getCurrHardLinkedObjectPath().getPath().toUTF8();
    const CFolderIndexMetaInfo& m = r.getCurrMetaInfo();
    std::string k = e + "meta.";
    f[k + "version"] = "1";
    f[k + "type"] = num(m.getType());
    f[k + "size"] = num(m.getSize());
    f[k + "created"] = num(m.getCreatedTime().toMicros());
    f[k + "modified"] = num(m.getDataModifiedTime().toMicros());
    // This value is not taken from the part: it is the time of a default CTime. The comparison
    // therefore says that Python finds a default time in that field, not that our reader returned
    // it.
    f[k + "reserved"] = num(CTime().toMicros());
    f[k + "volumeID"] = num(m.getPersistentVolumeID());
    f[k + "idOnVolume"] = num(m.getIDOnVolume());
    f[k + "backupStart"] = num(m.getBackupStartTime().toMicros());
    f[k + "backupEnd"] = num(m.getBackupEndTime().toMicros());
    f[k + "hadError"] = m.getHadError() ? "1" : "0";
    f[k + "flags"] = num(m.getFlags());
    if (m.getType() == IFileInfoBase::typeSymLink) {
      f[k + "symLinkType"] = num(m.getSymLinkType());
      f[k + "symLinkFlavor"] = num(m.getSymLinkFlavor());
      f[k + "symLinkTarget"] = m.getSymLinkTargetPath().toUTF8();
    }
    // Both groups of keys depend on the entry's flags, so an attribute that was set in the writer
    // but not stored leaves no key here.
    if (m.hasWindowsInfo()) f[k + "windowsAttributes"] = num(m.getWindowsAttributes());
    if (m.hasUnixInfo()) {
      f[k + "unixMode"] = num(static_cast<int64_t>(m.getUnixMode()));
      f[k + "unixUser"] = num(m.getUnixUserID());
      f[k + "unixGroup"] = num(m.getUnixGroupID());
    }
    f[e + "data.count"] = num(r.getCurrDataCount());
    for (int i = 0; i < r.getCurrDataCount(); ++i) {
      const CFolderIndexData& d = r.getCurrData(i);
      std::string p = e + "data." + num(i) + ".";
      f[p + "id"] = d.getID().toUTF8();
      f[p + "containerType"] = num(d.getContainerType());
      f[p + "containerID"] = d.getContainerID().toUTF8();
      // A reference to another kind of container ends after its container ID. The batch fields
      // stay out of the map, as they do for the first data reference of "a.txt".
      if (d.getContainerType() != DataBatchContainer) continue;
      f[p + "size"] = num(d.getSize_Batch());
      f[p + "blockSize"] = num(d.getBlockSize_Batch());
      f[p + "blockDigestID"] = num(d.getBlockDigestID_Batch());
      f[p + "fullDigestID"] = num(d.getFullDigestID_Batch());
      std::string hex;
      for (unsigned char c : d.getFullDigestData_Batch()) {
        static const char* digits = "0123456789abcdef";
        // The high four bits come first: 0x1a gives digits[1] and then digits[10], so "1a". The
        // type unsigned char keeps both indexes within 0 to 15.
        hex += digits[c >> 4];
        hex += digits[c & 15];
      }
      f[p + "fullDigest"] = hex;
      f[p + "batchOffset"] = num(d.getBatchOffset());
    }
  }
  f["entries.count"] = num(n);
  // Once next() has returned false the stream must be used up. Bytes left behind the last entry
  // turn this into "0" and so break the comparison with Python's "1".
  f["clean"] = in.in.isEndOfStream() ? "1" : "0";
  return f;
}

Flat withoutEnvelope(Flat f) {
  // rfind with position 0 can match only at the start of the key, so this is a prefix test. erase
  // returns the iterator after the removed element, which is why that branch does not advance by
  // itself. The map is a copy, so the caller keeps its envelope keys.
  for (auto it = f.begin(); it != f.end();) it = it->first.rfind("envelope.", 0) == 0 ? f.erase(it) : std::next(it);
  return f;
}

// Python's part file of a named case, and what Python reads in it.
TBuffer<unsigned char> pythonPart(const std::string& name, Flat& described) {
  strxtest::TempDir dir;
  // One run does both jobs: it writes the part to the file and prints the description of it as
  // key=value lines, so the bytes and the expected values belong together.
  strxtest::ToolResult r =
      strxtest::runTool("python3 " + strxtest::decoderPath() + " encode " + name + " " + dir.file("part"));
  // The fatal ASSERT macros work only in functions returning void, so a failed run is recorded and
  // the function goes on. The caller has to check the description before relying on it, as the
  // "entries.count" assertion does.
  EXPECT_EQ(r.exitCode, 0);
  described = strxtest::parseFlat(r.out);
  return strxtest::textBytes(strxtest::readFile(dir.file("part")));
}

// The four times and the two volume numbers all differ, so two fields swapped in storing or
// loading would show. No flags are set, which means neither Windows nor Unix information is kept
// until a caller sets 0x20 or 0x40.
CFolderIndexMetaInfo fileMeta() {
  CFolderIndexMetaInfo m;
  m.setType(IFileInfoBase::typeFile);
  m.setSize(5);
  m.setCreatedTime(CTime::fromMicros(1000));
  m.setDataModifiedTime(CTime::fromMicros(2000));
  m.setPersistentVolumeID(3);
  m.setIDOnVolume(77);
  m.setBackupStartTime(CTime::fromMicros(5000));
  m.setBackupEndTime(CTime::fromMicros(6000));
  return m;
}

// The container type is left at its default, which counts as a data item reference without batch
// fields. A caller that wants a batch must set the type and both digest IDs.
CFolderIndexData itemData(const char* id, const char* container) {
  CFolderIndexData d;
  d.setID(id);
  d.setContainerID(container);
  return d;
}

// The digest IDs 7 and 8 differ so that mixing up the block and the full one is noticed. Both have
// to be set, since the writer refuses a batch reference without them. The digest comes as a
// std::string because it may contain zero bytes.
CFolderIndexData batchData(const char* id, const char* container, int64_t size, int32_t blockSize,
                           const std::string& digest, int32_t offset) {
  CFolderIndexData d = itemData(id, container);
  d.setContainerType(DataBatchContainer);
  d.setSize_Batch(size);
  d.setBlockSize_Batch(blockSize);
  d.setBlockDigestID_Batch(static_cast<DigestID>(7));
  d.setFullDigestID_Batch(static_cast<DigestID>(8));
  d.getFullDigestData_Batch().assign(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  d.setBatchOffset(offset);
  return d;
}

// The entries of the decoder's case "mixed", one call each.
std::vector<std::function<void(CFolderIndexWriter&)>> mixedEntries() {
  // Separate calls let a test act between two entries, as the resuming test does. The meta
  // information and data arrays are locals of each lambda, so the writer must have taken what it
  // needs when the add call returns.
  return {
      [](CFolderIndexWriter& w) {
        CFolderIndexMetaInfo m = fileMeta();
        m.setFlags(0x21);
        m.setWindowsAttributes(0x2021);
        // The digest begins with a zero byte, so its length of 10 is given explicitly. Built from
        // the literal alone, the string would end at that byte and be empty.
        CFolderIndexData d[] = {itemData("", "D-item"),
                                batchData("winmeta", "P-1a-B-0", 40, 65536,
                                          std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99", 10), 13)};
        w.addEntry(u"a.txt", true, 11, m, d, 2);
      },
      [](CFolderIndexWriter& w) {
        CFolderIndexMetaInfo m = fileMeta();
        m.setType(IFileInfoBase::typeFolder);
        m.setSize(0);
        m.setFlags(0x40);
        m.setUnixMode(040755);
        m.setUnixUserID(1000);
        m.setUnixGroupID(100);
        m.setWindowsAttributes(9);  // not stored without flag 0x20
        w.addEntry(u"b", false, 12, m, nullptr, 0);
      },
      [](CFolderIndexWriter& w) { w.markAsDeleted(u"c-gone"); },
      [](CFolderIndexWriter& w) {
        CFolderIndexMetaInfo m = fileMeta();
        m.setType(IFileInfoBase::typeSymLink);
        m.setSize(0);
        // 0x60 is 0x20 and 0x40 together, so this entry keeps both its Windows attributes and its
        // Unix fields.
        m.setFlags(0x60);
        m.setWindowsAttributes(0x400);
        m.setUnixMode(0120777);
        m.setUnixUserID(0);
        m.setUnixGroupID(0);
        m.setSymLinkType(IFileInfoBase::symLinkFile);
        m.setSymLinkFlavor(IFileInfoBase::flavorSymLink);
        m.setSymLinkTargetPath(u"|:p|/x/a.txt");
        // The node ID 11 is that of "a.txt", and the known hard link path names the file "a.txt"
        // too.
        w.addEntryWithKnownHardLink(u"d-link", true, 11, m, nullptr, 0, CBackupPath(u"|:p|/x/a.txt"));
      },
      [](CFolderIndexWriter& w) {
        CFolderIndexMetaInfo m = fileMeta();
        m.setType(IFileInfoBase::typeSymLink);
        // 0x80 contains neither 0x20 nor 0x40, so neither Windows attributes nor Unix fields are
        // stored for this entry.
        m.setFlags(0x80);
        m.setUnixMode(1);  // not stored without flag 0x40
        m.setSymLinkType(IFileInfoBase::symLinkFolder);
        m.setSymLinkFlavor(IFileInfoBase::flavorNone);
        m.setSymLinkTargetPath(u"C:\\target");
        // An empty digest is accepted here because the digest IDs are set; it shows up as an empty
        // "fullDigest" value.
        CFolderIndexData d[] = {batchData("", "P-1a-B-1", 3, 4096, "", 0)};
        w.addEntry(u"e", true, 13, m, d, 1);
      },
  };
}

TEST(FolderIndexFile, PythonAndOurReaderAgreeOnEveryFieldBothWays) {
  auto params = strxtest::nullCipherParams();
  CFolderIndexWriter writer(params.get());
  for (auto& add : mixedEntries()) add(writer);
  TBuffer<unsigned char> ours = storedBytes([&](auto& out) { writer.store(out); });

  // Our one part, written with the default zlib compression, is held against both named cases.
  // Only the keys under "envelope." may differ, and they are dropped on both sides.
  for (const char* name : {"mixed", "mixed-nullcompress"}) {
    SCOPED_TRACE(name);
    Flat described;
    TBuffer<unsigned char> theirs = pythonPart(name, described);
    // A missing key would come back from operator[] as an empty string, so a failed script run
    // stops here instead of going on to the comparisons.
    ASSERT_EQ(described["entries.count"], "5");
    EXPECT_EQ(described["clean"], "1");
    // Python's file as our reader sees it, and ours as Python sees it.
    EXPECT_EQ(readerFlat(theirs), withoutEnvelope(described));
    EXPECT_EQ(withoutEnvelope(strxtest::pythonDecode("indexpart", ours)), withoutEnvelope(described));
  }
  Flat f = strxtest::pythonDecode("indexpart", ours);
  // The deletion counts as a change: "a.txt", "c-gone", "d-link" and "e" make 4, and "b" is the
  // one unchanged entry.
  EXPECT_EQ(f["changedCount"], "4");
  EXPECT_EQ(f["unchangedCount"], "1");
  // These checks use count because operator[] would insert the key whose absence is being tested.
  EXPECT_EQ(f.count("entries.1.meta.windowsAttributes"), 0u);
  EXPECT_EQ(f.count("entries.4.meta.unixMode"), 0u);
  EXPECT_EQ(f.count("entries.0.data.0.size"), 0u);  // a data item reference has no batch fields
  EXPECT_EQ(f.count("entries.0.meta.symLinkType"), 0u);
}

TEST(FolderIndexFile, ResumedAfterEveryEntryStoresTheSameBytes) {
  auto params = strxtest::nullCipherParams();
  CFolderIndexWriter straight(params.get());
  basq::P<CFolderIndexWriter> resumed(new CFolderIndexWriter(params.get()));
  for (auto& add : mixedEntries()) {
    add(straight);
    add(*resumed);
    TBuffer<unsigned char> state = storedBytes([&](auto& out) { resumed->storeState(out); });
    InBytes in(state);
    // The writer is replaced by one rebuilt from the saved state, and the next entry goes into
    // that one. With five entries the state makes five round trips, and anything it loses shows in
    // the final bytes.
    resumed = new CFolderIndexWriter(params.get(), in.in);
    // Loading must use up exactly the bytes that storeState wrote.
    EXPECT_TRUE(in.in.isEndOfStream());
  }
  EXPECT_EQ(resumed->getTotalDataSize(), straight.getTotalDataSize());
  EXPECT_TRUE(storedBytes([&](auto& out) { resumed->store(out); }) ==
              storedBytes([&](auto& out) { straight.store(out); }));

  // Cleared, the writer stores an empty part, as a deleted folder's index.
  resumed->clear();
  TBuffer<unsigned char> empty = storedBytes([&](auto& out) { resumed->store(out); });
  Flat f = strxtest::pythonDecode("indexpart", empty);
  EXPECT_EQ(f["changedCount"], "0");
  EXPECT_EQ(f["unchangedCount"], "0");
  EXPECT_EQ(f["entries.count"], "0");
  Flat described;
  TBuffer<unsigned char> theirs = pythonPart("empty", described);
  // With no entries the reader's map holds just the header version, the two counts,
  // "entries.count" and "clean".
  EXPECT_EQ(readerFlat(theirs), withoutEnvelope(described));
}

TEST(FolderIndexFile, WriterRefusesIncompleteEntriesAndLeavesThePartAsItWas) {
  auto params = strxtest::nullCipherParams();
  CFolderIndexWriter w(params.get());
  w.addEntry(u"a", true, 1, fileMeta(), nullptr, 0);
  // The size after one good entry is the mark to return to: each refused call below must leave
  // both it and the changed count alone.
  const int size = w.getTotalDataSize();
  CFolderIndexData unset[] = {itemData("", "B")};
  // The container type now says batch while the digest IDs are still unset, which is the
  // combination the writer has to refuse.
  unset[0].setContainerType(DataBatchContainer);
  try {
    w.addEntry(u"b", true, 2, fileMeta(), unset, 1);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: at least one of the folder index data digest IDs is not set."));
  }
  try {
    // An entry with a known hard link needs a real node ID. The error also carries the entry name
    // as a property.
    w.addEntryWithKnownHardLink(u"c", true, -1, fileMeta(), nullptr, 0, CBackupPath(u"C:\\x"));
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(),
              String("INTERNAL ERROR: CFolderIndexWriter::addEntryWithKnownHardLink called with nodeID==-1"));
    EXPECT_EQ(e.getProps().get("entryName"), String("c"));
  }
  EXPECT_EQ(w.getTotalDataSize(), size);
  EXPECT_EQ(w.getHeader().getChangedEntryCount(), 1);

  // Before the first entry and past the data of one.
  TBuffer<unsigned char> part = storedBytes([&](auto& out) { w.store(out); });
  InBytes in(part);
  CFolderIndexReader r;
  r.load(in.in, strxtest::keyCache().get());
  // load alone does not move to an entry. Until next() is called, the type and node ID read -1 and
  // the changed mark reads true.
  EXPECT_EQ(r.getCurrType(), -1);
  EXPECT_EQ(r.getCurrNodeID(), -1);
  EXPECT_TRUE(r.getCurrChanged());
  ASSERT_TRUE(r.next());
  // The entry was added with a data count of 0, so even index 0 is out of range.
  EXPECT_THROW(r.getCurrData(0), basq::CInvalidArgError);
  EXPECT_FALSE(r.next());
}

// A part whose plain content is the given bytes.
TBuffer<unsigned char> partOf(const std::function<void(basq::CDataOutStream&)>& content) {
  // Gives access to the writer's content stream, so content can be written without addEntry and
  // its checks. The part is still finished by the normal store, which leaves the surroundings
  // valid and only the content damaged.
  class CRawWriter : public CFolderIndexWriter {
   public:
    using CFolderIndexWriter::CFolderIndexWriter;
    basq::CDataOutStream& raw() { return getContentStream(); }
  };
  auto params = strxtest::nullCipherParams("null");
  CRawWriter w(params.get());
  content(w.raw());
  return storedBytes([&](auto& out) { w.store(out); });
}

// HostileInputsTest.cpp runs this test by name in a process with limited allocation size and
// expects 5 tests to pass, so renaming it here means changing the filter there.
TEST(FolderIndexFile, ReaderRefusesDamagedEntries) {
  auto entryHead = [](basq::CDataOutStream& o, uint8_t type) {
    o.writeUInt8(type).writeString(u"n").writeBool(true).writeInt64(1);
  };
  auto meta = [](basq::CDataOutStream& o, uint8_t version, uint8_t type, uint8_t linkType, uint8_t flavor) {
    // After version and type come eight 64-bit numbers, as many as readerFlat lists from "size" to
    // "backupEnd". Flags of 0 mean that no Windows or Unix fields follow, so a symlink's fields or
    // the data count come next.
    o.writeUInt8(version).writeUInt8(type);
    for (int i = 0; i < 8; ++i) o.writeInt64(0);
    o.writeBool(false).writeUInt16(0);
    if (type == 3) o.writeUInt8(linkType).writeUInt8(flavor).writeString(u"t");
  };
  // A null message means that only the code is compared. In these cases code 1 goes with an
  // unsupported version and code 0 with other damage.
  struct Case {
    const char* name;
    std::function<void(basq::CDataOutStream&)> content;
    int code;  // CStreamFormatError code, or -1 for another CError
    const char* message;
  } cases[] = {
      {"entry type 4", [&](auto& o) { entryHead(o, 4); }, -1, "Invalid folder index entry type."},
      {"entry type 0", [&](auto& o) { entryHead(o, 0); }, -1, "Invalid folder index entry type."},
      {"meta version 2", [&](auto& o) { entryHead(o, 1); meta(o, 2, 1, 0, 0); }, 1,
       "Invalid folder index meta info version."},
      {"file type 5", [&](auto& o) { entryHead(o, 1); meta(o, 1, 5, 0, 0); }, 0,
       "Invalid file info type in folder index meta info"},
      {"symlink type 0", [&](auto& o) { entryHead(o, 1); meta(o, 1, 3, 0, 1); }, 0,
       "Invalid symlink type in folder index meta info"},
      {"symlink type 4", [&](auto& o) { entryHead(o, 1); meta(o, 1, 3, 4, 1); }, 0,
       "Invalid symlink type in folder index meta info"},
      {"flavor 4", [&](auto& o) { entryHead(o, 1); meta(o, 1, 3, 1, 4); }, 0,
       "Invalid symlink flavor in folder index meta info"},
      {"container type 3",
       [&](auto& o) {
         // Head and meta information are valid, so reading gets as far as the data list: one
         // reference with an empty ID and container type 3.
         entryHead(o, 1);
         meta(o, 1, 1, 0, 0);
         o.writeInt32(1).writeString(u"").writeUInt8(3).writeString(u"c");
       },
       0, "Invalid container type in folder index data reference"},
      {"data count 0x7FFFFFFF", [&](auto& o) { entryHead(o, 1); meta(o, 1, 1, 0, 0); o.writeInt32(0x7FFFFFFF); }, 0,
       nullptr},
      {"digest length 2^31 - 1",
       [&](auto& o) {
         entryHead(o, 1);
         meta(o, 1, 1, 0, 0);
         o.writeInt32(1).writeString(u"").writeUInt8(2).writeString(u"c");
         // The digest claims 2147483647 bytes while only the four bytes of the last number follow.
         // The reader has to notice this without first reserving the claimed length.
         o.writeInt64(1).writeInt32(1).writeUInt8(1).writeUInt8(1).writeInt32(0x7FFFFFFF).writeInt32(0);
       },
       0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBuffer<unsigned char> part = partOf(c.content);
    InBytes in(part);
    CFolderIndexReader r;
    r.load(in.in, strxtest::keyCache().get());
    // load stands outside the try block, so each case needs a valid header, and its error must
    // come from next(). The CStreamFormatError handler comes first because the general CError
    // handler would otherwise take those errors and lose the code.
    try {
      r.next();
      ADD_FAILURE() << "read";
    } catch (const CStreamFormatError& e) {
      EXPECT_EQ(e.getCode(), c.code);
      if (c.message) {
        EXPECT_EQ(e.getMessage(), String(c.message));
      }
    } catch (const basq::CError& e) {
      // This branch builds a String from the message without a null check, so a case with code -1
      // must give a message.
      EXPECT_EQ(c.code, -1);
      EXPECT_EQ(e.getMessage(), String(c.message));
    }
  }
  TBuffer<unsigned char> part = partOf([](auto&) {});
  // The first byte of the part belongs to the header version. This time load itself refuses the
  // part, before any entry is asked for.
  part[0] = 2;
  InBytes in(part);
  CFolderIndexReader r;
  try {
    r.load(in.in, strxtest::keyCache().get());
    FAIL();
  } catch (const CStreamFormatError& e) {
    EXPECT_EQ(e.getCode(), 1);
    EXPECT_EQ(e.getMessage(), String("Internal error: unknown folder index header version."));
  }
}

TEST(FolderIndexMetaInfo, CopiedFromTheFileInformationOfASourceItem) {
  CBackupFileInfo info;
  info.m_type = IFileInfoBase::typeSymLink;
  info.m_size = 12;
  info.m_created = CTime::fromMicros(10);
  info.m_dataModified = CTime::fromMicros(20);
  info.m_attributes = IFileInfoBase::attrHidden | IFileInfoBase::attrReadOnly | IFileInfoBase::attrCompressed |
                      IFileInfoBase::attrSparse | IFileInfoBase::attrEncrypted | IFileInfoBase::attrNotContentIndexed;
  info.m_hasWindowsInfo = true;
  info.m_hasUnixInfo = true;
  info.m_unixMode = 0120777;
  info.m_owner = 1000;
  info.m_group = 100;
  info.m_symLinkType = IFileInfoBase::symLinkFolder;
  info.m_symLinkFlavor = IFileInfoBase::flavorJunction;
  info.setSymLinkTargetUniversalPath(CUniversalPath(u"C:\\target"));

  CFolderIndexMetaInfo m;
  // These three fields have no source in the file information. They are set before the copy to
  // show that it leaves them alone.
  m.setPersistentVolumeID(4);
  m.setBackupStartTime(CTime::fromMicros(99));
  m.setHadError(true);
  m.copyFromFileInfo(info);
  EXPECT_EQ(m.getType(), IFileInfoBase::typeSymLink);
  EXPECT_EQ(m.getSize(), 12);
  EXPECT_EQ(m.getCreatedTime(), CTime::fromMicros(10));
  EXPECT_EQ(m.getDataModifiedTime(), CTime::fromMicros(20));
  // Six attributes and the two marks for Windows and Unix information were set, and all eight low
  // bits are expected.
  EXPECT_EQ(m.getFlags(), 0xffu);
  EXPECT_TRUE(m.isHidden() && m.isReadOnly() && !m.isIndexable() && m.hasWindowsInfo() && m.hasUnixInfo());
  EXPECT_EQ(m.getWindowsAttributes(), info.m_attributes);
  EXPECT_EQ(m.getUnixMode(), 0120777u);
  EXPECT_EQ(m.getUnixUserID(), 1000);
  EXPECT_EQ(m.getUnixGroupID(), 100);
  EXPECT_EQ(m.getSymLinkType(), IFileInfoBase::symLinkFolder);
  EXPECT_EQ(m.getSymLinkFlavor(), IFileInfoBase::flavorJunction);
  EXPECT_EQ(m.getSymLinkTargetPath(), String(u"C:\\target"));
  // Left as they were.
  EXPECT_EQ(m.getPersistentVolumeID(), 4);
  EXPECT_EQ(m.getBackupStartTime(), CTime::fromMicros(99));
  EXPECT_TRUE(m.getHadError());

  // A junction is stored and read back.
  CFolderIndexMetaInfo back;
  InBytes in(storedBytes([&](auto& o) { m.store(o); }));
  back.load(in.in);
  EXPECT_TRUE(back == m);

  // A plain file without Windows or Unix information.
  info.m_type = IFileInfoBase::typeFile;
  info.m_attributes = 0;
  info.m_hasWindowsInfo = false;
  info.m_hasUnixInfo = false;
  // info still holds the Unix mode, the link type and the link target from above; only its type,
  // attributes and the two marks have changed. The copy must go by those and also clear what m
  // kept from the first copy.
  m.copyFromFileInfo(info);
  EXPECT_EQ(m.getFlags(), 0u);
  EXPECT_EQ(m.getSymLinkType(), IFileInfoBase::symLinkNone);
  EXPECT_TRUE(m.getSymLinkTargetPath().isEmpty());
  EXPECT_EQ(m.getUnixMode(), 0u);
  EXPECT_EQ(m.getWindowsAttributes(), 0u);
}

TEST(FolderIndexMetaInfo, EqualityLooksOnlyAtFieldsTheFlagsAndTypeKeep) {
  CFolderIndexMetaInfo a = fileMeta();
  CFolderIndexMetaInfo b = a;
  // With flags 0 and type file, none of the three differing fields counts. Flag 0x40 then brings
  // in the Unix mode, 0 against 7, while the Windows attributes stay ignored.
  b.setUnixMode(7);
  b.setWindowsAttributes(7);
  b.setSymLinkTargetPath(u"x");
  EXPECT_TRUE(a == b);
  a.setFlags(0x40);
  b.setFlags(0x40);
  EXPECT_TRUE(a != b);
  b.setUnixMode(0);
  EXPECT_TRUE(a == b);
  a.setType(IFileInfoBase::typeSymLink);
  b.setType(IFileInfoBase::typeSymLink);
  // Nothing but the type was changed, yet the link target "x" set on b at the start now counts
  // against the empty one of a.
  EXPECT_TRUE(a != b);
}

}  // namespace
}  // namespace strx
