#pragma once
// The descriptor text of a VMDK disk: an ordered list of lines, parsed from
// bytes, queried and changed key by key, and stored as UTF-8 padded to the
// size of its area.
//
// Every line the parser does not understand is kept verbatim, so a
// descriptor written by another tool survives a read-modify-write cycle
// with its comments, blank lines and unknown lines in place. Parsing never
// fails on content; typed getters fail on missing keys or malformed values.
// One thread at a time; the owning disk serialises use.

#include <cstdint>
#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace diskform {

// One line of a descriptor, without its line end.
class CVMDKDescriptorEntry : public basq::CBase {
 public:
  virtual basq::String toString() const = 0;
  virtual basq::P<CVMDKDescriptorEntry> cloneDescriptorEntry() const = 0;
};

// An extent line: access, size in sectors, type, "file name" and an
// optional offset (-1 when the line has none).
class CVMDKExtentInfo : public CVMDKDescriptorEntry {
 public:
  CVMDKExtentInfo(const basq::String& access, int64_t sizeSectors, const basq::String& type,
                  const basq::String& filename, int64_t offset);

  // Null when the line is no extent line. A line whose size or offset is
  // not a number is no extent line either: it stays verbatim.
  static basq::P<CVMDKExtentInfo> tryParseDescriptorLine(const basq::String& line);

  const basq::String& getAccess() const { return m_access; }
  int64_t getSizeSectors() const { return m_sizeSectors; }
  const basq::String& getType() const { return m_type; }
  const basq::String& getFilename() const { return m_filename; }
  int64_t getOffset() const { return m_offset; }

  basq::String toString() const override;
  basq::P<CVMDKDescriptorEntry> cloneDescriptorEntry() const override;

 private:
  basq::String m_access;
  int64_t m_sizeSectors;
  basq::String m_type;
  basq::String m_filename;
  int64_t m_offset;
};

using VMDKDescriptorEntries = basq::TArray<basq::P<CVMDKDescriptorEntry>>;
using VMDKExtentInfos = basq::TArray<basq::P<CVMDKExtentInfo>>;

class CVMDKDescriptor : public basq::CBase {
 public:
  // A line kept as written: comments, blank lines, anything unrecognised.
  class CGenericEntry : public CVMDKDescriptorEntry {
   public:
    explicit CGenericEntry(const basq::String& text) : m_text(text) {}
    const basq::String& getText() const { return m_text; }
    basq::String toString() const override { return m_text; }
    basq::P<CVMDKDescriptorEntry> cloneDescriptorEntry() const override;

   private:
    basq::String m_text;
  };

  // name=value, or name = value for "ddb." keys; the value without quotes.
  class CNameValueEntry : public CVMDKDescriptorEntry {
   public:
    CNameValueEntry(const basq::String& name, const basq::String& value, bool quoted)
        : m_name(name), m_value(value), m_quoted(quoted) {}
    const basq::String& getName() const { return m_name; }
    const basq::String& getValue() const { return m_value; }
    void setValue(const basq::String& v) { m_value = v; }
    bool getQuoted() const { return m_quoted; }
    basq::String toString() const override;
    basq::P<CVMDKDescriptorEntry> cloneDescriptorEntry() const override;

   private:
    basq::String m_name;
    basq::String m_value;
    bool m_quoted;
  };

  CVMDKDescriptor() = default;
  // Parses the bytes up to the first zero byte. Never fails on content: an
  // unknown encoding or invalid UTF-8 is logged and read as Latin-1.
  explicit CVMDKDescriptor(const basq::TBuffer<unsigned char>& bytes);
  // A deep copy: the result shares no entry with the source.
  CVMDKDescriptor& operator=(const CVMDKDescriptor& o);
  CVMDKDescriptor(const CVMDKDescriptor&) = delete;

  // Keys compare without regard to case; the first matching line counts.
  bool tryGetValue(const basq::String& key, basq::String& value) const;
  basq::String getValue(const basq::String& key) const;
  bool hasValue(const basq::String& key) const;
  // Changes the value of an existing line (keeping its name, quoting and
  // place) or adds one, in the header or at the end.
  void setValue(const basq::String& key, const basq::String& value, bool quoted, bool inHeader);
  // The quoted and inHeader flags of setValue, named at calls; a line not in
  // the header goes to the end, after the extents.
  static constexpr bool kQuoted = true;
  static constexpr bool kUnquoted = false;
  static constexpr bool kInHeader = true;
  static constexpr bool kAtEnd = false;
  void addGenericLine(const basq::String& line, bool inHeader);
  // After the last extent of the first run of extent lines, or at the end.
  void addExtentEntry(CVMDKExtentInfo* extent);
  // Appends (does not clear); the objects are shared with the descriptor.
  void getExtentEntries(VMDKExtentInfos& out) const;
  void setEncodingUTF8();

  // Every line followed by a line feed.
  basq::String toString() const;
  // Declares UTF-8, then writes exactly targetSize bytes: the text and
  // zero bytes from padBuffer. A text that does not fit writes nothing.
  void store(basq::IOutStream& out, int targetSize, const basq::TBuffer<unsigned char>& padBuffer);

  const VMDKDescriptorEntries& getEntries() const { return m_entries; }
  int getHeaderInsertIndex() const { return m_headerInsertIndex; }

  int32_t getVersion() const;
  void setVersion(int32_t v);
  uint32_t getContentID() const;
  void setContentID(uint32_t v);
  // 0xFFFFFFFF when there is no parent.
  uint32_t getParentContentID() const;
  void setParentContentID(uint32_t v);
  basq::String getParentFileNameHint() const;
  bool tryGetParentFileNameHint(basq::String& out) const;
  void setParentFileNameHint(const basq::String& v);
  basq::String getCreateType() const;
  void setCreateType(const basq::String& v);
  bool getBasqCreateExtentFilesOnDemand() const;
  void setBasqCreateExtentFilesOnDemand(bool v);
  basq::String getBasqEncryptionAlgorithm() const;
  void setBasqEncryptionAlgorithm(const basq::String& v);
  basq::String getBasqEncryptionKeyHashAlgorithm() const;
  void setBasqEncryptionKeyHashAlgorithm(const basq::String& v);
  basq::String getBasqEncryptionKeyDerivationAlgorithm() const;
  void setBasqEncryptionKeyDerivationAlgorithm(const basq::String& v);
  basq::TBuffer<unsigned char> getBasqEncryptionIV() const;
  void setBasqEncryptionIV(const basq::TBuffer<unsigned char>& v);
  basq::TBuffer<unsigned char> getBasqEncryptedEncryptionKey() const;
  void setBasqEncryptedEncryptionKey(const basq::TBuffer<unsigned char>& v);
  basq::TBuffer<unsigned char> getBasqEncryptionKeyHash() const;
  void setBasqEncryptionKeyHash(const basq::TBuffer<unsigned char>& v);
  basq::TBuffer<unsigned char> getBasqEncryptionKeyDerivationSalt() const;
  void setBasqEncryptionKeyDerivationSalt(const basq::TBuffer<unsigned char>& v);
  basq::String getAdapterType() const;
  void setAdapterType(const basq::String& v);
  int64_t getGeometrySectors() const;
  void setGeometrySectors(int64_t v);
  int64_t getGeometryHeads() const;
  void setGeometryHeads(int64_t v);
  int64_t getGeometryCylinders() const;
  void setGeometryCylinders(int64_t v);

 protected:
  basq::P<CNameValueEntry> findValueEntry(const basq::String& key) const;

 private:
  void parse(const basq::String& text);
  basq::TBuffer<unsigned char> getHexValue(const basq::String& key) const;
  void setHexValue(const basq::String& key, const basq::TBuffer<unsigned char>& v);
  void insertAt(size_t index, CVMDKDescriptorEntry* entry);

  VMDKDescriptorEntries m_entries;
  // Where the next header line goes; 0 <= m_headerInsertIndex <= entries.
  int m_headerInsertIndex = 0;
};

}  // namespace diskform
