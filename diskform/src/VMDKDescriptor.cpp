/*
 * Holds a VMDK descriptor as a list of line entries: extents, name/value pairs, and generic lines
 * that keep their text. Parsing sorts each line into one of these, lookups and changes work on the
 * list, and toString writes it back in the same order, so lines the code does not understand
 * survive a load and store. The typed getters and setters at the end all go through getValue,
 * tryGetValue and setValue. m_headerInsertIndex marks where new header keys go, and each insertion
 * at or before that place must move it along.
 */
#include "diskform/VMDKDescriptor.h"

#include <cstring>
#include <stdexcept>
#include <string_view>

#include "basq/Error.h"
#include "basq/Log.h"
#include "diskform/VMDKSparseExtentHeader.h"

namespace diskform {

using basq::String;

namespace {

// fromUTF8 replaces bad sequences; the descriptor wants to know, so that it
// can fall back to Latin-1 instead of losing characters.
String decodeUTF8Strict(std::string_view s) {
  // Latin-1 text rarely passes these checks: an 0xE4 followed by a plain letter looks like the
  // start of a three-byte sequence, the letter fails the continuation test, and the throw makes
  // the constructor decode the bytes as Latin-1.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    int extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      throw std::runtime_error("invalid UTF-8 lead byte");
    }
    // i + extra is the index of the sequence's last byte, so it must stay below n before the loop
    // reads that far.
    if (i + size_t(extra) >= n) throw std::runtime_error("truncated UTF-8 sequence");
    for (int k = 1; k <= extra; ++k) {
      if ((p[i + size_t(k)] & 0xC0) != 0x80) throw std::runtime_error("invalid UTF-8 continuation byte");
      cp = cp << 6 | (p[i + size_t(k)] & 0x3F);
    }
    // Smallest code point that needs each number of extra bytes. It rejects overlong forms: C0 80
    // decodes to 0, which is below 0x80. Surrogates and values past 0x10FFFF are refused too.
    static const uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw std::runtime_error("invalid UTF-8 sequence");
    i += size_t(extra) + 1;
  }
  return String::fromUTF8(s);
}

bool containsSpace(const String& s) { return s.contains(u' '); }

// Decimal of the whole text, or false: unrecognised lines must never make
// the parse fail.
bool tryParseDecimal(const String& s, int64_t& v) {
  try {
    v = basq::parseInt64(s, false);
    return true;
  } catch (const basq::CError&) {
    return false;
  }
}

// The text up to the first space and the rest after it, left-trimmed.
bool splitWord(const String& s, String& word, String& rest) {
  // Without a space the result is false and both outputs keep their old contents. A run of spaces
  // counts as one separator, because the rest is trimmed on the left.
  const size_t sp = s.find(u' ');
  if (sp == String::npos) return false;
  word = s.left(sp);
  rest = s.substr(sp + 1).trimLeft();
  return true;
}

// The order of the tests matters. Comments go first, so an equals sign in one does not make it a
// value. Name/value comes before extent, and the rule that a name has no space lets an extent
// whose file name contains '=' through: in RW 63 FLAT "a=b.vmdk" 0 the text before '=' has spaces.
basq::P<CVMDKDescriptorEntry> classifyLine(const String& line) {
  if (line.startsWith("#")) return new CVMDKDescriptor::CGenericEntry(line);
  const size_t eq = line.find(u'=');
  if (eq != String::npos) {
    const String name = line.left(eq).trim();
    String value = line.substr(eq + 1).trim();
    if (!name.isEmpty() && !containsSpace(name)) {
      bool quoted = false;
      if (value.startsWith("\"") && value.endsWith("\"")) {
        // A value that is one lone quote both starts and ends with a quote; the size test turns it
        // into an empty value instead of cutting a negative length.
        value = value.size() >= 2 ? value.substr(1, value.size() - 2) : String();
        quoted = true;
      }
      return new CVMDKDescriptor::CNameValueEntry(name, value, quoted);
    }
  }
  if (basq::P<CVMDKExtentInfo> extent = CVMDKExtentInfo::tryParseDescriptorLine(line)) return extent;
  return new CVMDKDescriptor::CGenericEntry(line);
}

[[noreturn]] void throwValueNotFound(const String& key) {
  throw basq::CError("VMDK descriptor value '" + key + "' not found.", String(), -1);
}

}  // namespace

// ---- entries ----

CVMDKExtentInfo::CVMDKExtentInfo(const String& access, int64_t sizeSectors, const String& type,
                                 const String& filename, int64_t offset)
    : m_access(access), m_sizeSectors(sizeSectors), m_type(type), m_filename(filename), m_offset(offset) {}

// Expects access, size in sectors, type, a quoted file name and an optional offset. RW 2048 FLAT
// "d.vmdk" 128 gives size 2048 and offset 128; without the last number the offset is -1. Any
// mismatch returns null, and classifyLine then keeps the line as generic text.
basq::P<CVMDKExtentInfo> CVMDKExtentInfo::tryParseDescriptorLine(const String& line) {
  String access, sizeText, type, rest, tail;
  if (!splitWord(line, access, rest)) return nullptr;
  if (!splitWord(rest, sizeText, tail)) return nullptr;
  int64_t sizeSectors = 0;
  if (!tryParseDecimal(sizeText, sizeSectors)) return nullptr;
  if (!splitWord(tail, type, rest)) return nullptr;
  if (!rest.startsWith("\"")) return nullptr;
  const size_t close = rest.find(u'"', 1);
  if (close == String::npos) return nullptr;
  const String filename = rest.substr(1, close - 1);
  const String offsetText = rest.substr(close + 1).trim();
  int64_t offset = -1;
  if (!offsetText.isEmpty() && !tryParseDecimal(offsetText, offset)) return nullptr;
  return new CVMDKExtentInfo(access, sizeSectors, type, filename, offset);
}

String CVMDKExtentInfo::toString() const {
  String s = m_access + " " + basq::toString(m_sizeSectors) + " " + m_type + " \"" + m_filename + "\"";
  // -1 stands for a line that had no offset, so such a line is written back without one; an offset
  // of 0 is written.
  if (m_offset != -1) s += " " + basq::toString(m_offset);
  return s;
}

basq::P<CVMDKDescriptorEntry> CVMDKExtentInfo::cloneDescriptorEntry() const {
  return new CVMDKExtentInfo(m_access, m_sizeSectors, m_type, m_filename, m_offset);
}

basq::P<CVMDKDescriptorEntry> CVMDKDescriptor::CGenericEntry::cloneDescriptorEntry() const {
  return new CGenericEntry(m_text);
}

String CVMDKDescriptor::CNameValueEntry::toString() const {
  const String value = m_quoted ? "\"" + m_value + "\"" : m_value;
  // Keys starting with "ddb." get spaces around the equals sign and other keys do not. The spacing
  // a line had when it was read is not kept.
  if (m_name.startsWith("ddb.")) return m_name + " = " + value;
  return m_name + "=" + value;
}

basq::P<CVMDKDescriptorEntry> CVMDKDescriptor::CNameValueEntry::cloneDescriptorEntry() const {
  return new CNameValueEntry(m_name, m_value, m_quoted);
}

// ---- parsing ----

CVMDKDescriptor::CVMDKDescriptor(const basq::TBuffer<unsigned char>& bytes) {
  const char* data = reinterpret_cast<const char*>(bytes.getData());
  size_t len = 0;
  if (data) {
    // The text ends at the first zero byte, which drops the padding that store writes behind it.
    // Without a zero the whole buffer is text.
    const void* zero = std::memchr(data, 0, bytes.getUsed());
    len = zero ? size_t(static_cast<const char*>(zero) - data) : bytes.getUsed();
  }
  const std::string_view raw(data ? data : "", len);

  // The encoding is itself a line of the descriptor, so the bytes are parsed twice. Latin-1
  // accepts any byte, which makes the first pass good enough to find the key; the second pass
  // replaces all entries with properly decoded ones.
  parse(String::fromLatin1(raw));
  String encoding;
  tryGetValue("encoding", encoding);
  String text;
  try {
    // Case, '_' and '-' are ignored, so "UTF-8" and "utf_8" both match "utf8", and "ISO-8859-1"
    // becomes "iso88591". A missing key is taken as UTF-8.
    String key = encoding.Lower();
    key.replace("_", "");
    key.replace("-", "");
    if (key.isEmpty() || key == "utf8") {
      text = decodeUTF8Strict(raw);
    } else {
      if (key != "latin1" && key != "iso88591")
        basq::logWarning("Unknown VMDK descriptor encoding '" + encoding + "'. Using Latin-1 instead.");
      text = String::fromLatin1(raw);
    }
  } catch (const std::exception& e) {
    basq::logWarning(e, "Ignoring VMDK descriptor decoding error (encoding: '" + encoding +
                            "'. Using Latin-1 encoding instead.");
    text = String::fromLatin1(raw);
  }
  parse(text);
}

void CVMDKDescriptor::parse(const String& text) {
  m_entries.clear();
  m_headerInsertIndex = 0;
  size_t start = 0;
  while (true) {
    const size_t lf = text.find(u'\n', start);
    const String line = text.substr(start, lf == String::npos ? String::npos : lf - start);
    m_entries.push_back(classifyLine(line));
    if (lf == String::npos) break;
    start = lf + 1;
  }
  // Text that ends in a line feed yields one empty line after it. It is removed, or each load and
  // store would add a blank line; blank lines further up stay.
  if (!m_entries.isEmpty() && m_entries.getLast()->toString().isEmpty()) m_entries.removeAt(m_entries.size() - 1);
  // The header ends after the last name/value entry in front of the first extent. For a comment,
  // version, CID, a blank line and an extent, the index is 3, so a new key lands right behind CID.
  // With no such entry it is 0.
  for (size_t i = 0; i < m_entries.size(); ++i) {
    if (dynamic_cast<CVMDKExtentInfo*>(m_entries[i].get())) break;
    if (dynamic_cast<CNameValueEntry*>(m_entries[i].get())) m_headerInsertIndex = int(i + 1);
  }
}

// Entries are cloned, since sharing them would let setValue on one descriptor change the other.
// The copy is complete before the old list is replaced, so an exception while cloning leaves this
// object as it was.
CVMDKDescriptor& CVMDKDescriptor::operator=(const CVMDKDescriptor& o) {
  if (this == &o) return *this;
  VMDKDescriptorEntries copy;
  for (const auto& e : o.m_entries) copy.add(e->cloneDescriptorEntry());
  m_entries = std::move(copy);
  m_headerInsertIndex = o.m_headerInsertIndex;
  return *this;
}

// ---- lookup and change ----

basq::P<CVMDKDescriptor::CNameValueEntry> CVMDKDescriptor::findValueEntry(const String& key) const {
  const String lower = key.Lower();
  for (const auto& e : m_entries) {
    auto* nv = dynamic_cast<CNameValueEntry*>(e.get());
    if (nv && nv->getName().Lower() == lower) return nv;
  }
  return nullptr;
}

bool CVMDKDescriptor::tryGetValue(const String& key, String& value) const {
  if (basq::P<CNameValueEntry> e = findValueEntry(key)) {
    value = e->getValue();
    return true;
  }
  // The output is cleared on failure, so callers that ignore the result, such as
  // getBasqEncryptionAlgorithm, see an empty string and not an old value.
  value.clear();
  return false;
}

String CVMDKDescriptor::getValue(const String& key) const {
  String v;
  if (!tryGetValue(key, v)) throwValueNotFound(key);
  return v;
}

bool CVMDKDescriptor::hasValue(const String& key) const { return !findValueEntry(key).isNull(); }

void CVMDKDescriptor::insertAt(size_t index, CVMDKDescriptorEntry* entry) {
  m_entries.insert(index, basq::P<CVMDKDescriptorEntry>(entry));
}

// An existing entry keeps its place and only its value is replaced; quoted and inHeader count only
// when the key is new.
void CVMDKDescriptor::setValue(const String& key, const String& value, bool quoted, bool inHeader) {
  if (basq::P<CNameValueEntry> e = findValueEntry(key)) {
    e->setValue(value);
    return;
  }
  auto* entry = new CNameValueEntry(key, value, quoted);
  if (inHeader) {
    insertAt(size_t(m_headerInsertIndex), entry);
    // Moving the index along keeps new header keys in the order they were added and in front of
    // the extents.
    ++m_headerInsertIndex;
  } else {
    insertAt(m_entries.size(), entry);
  }
}

void CVMDKDescriptor::addGenericLine(const String& line, bool inHeader) {
  auto* entry = new CGenericEntry(line);
  if (inHeader) {
    insertAt(size_t(m_headerInsertIndex), entry);
    ++m_headerInsertIndex;
  } else {
    insertAt(m_entries.size(), entry);
  }
}

void CVMDKDescriptor::addExtentEntry(CVMDKExtentInfo* extent) {
  if (!extent) throw basq::CInvalidArgError("CVMDKDescriptor::addExtentEntry", "null extent");
  // The new extent goes behind the first unbroken run of extents, or at the end when there are
  // none. Extent order matters because it gives the order of the parts in the virtual disk.
  auto isExtent = [&](size_t i) { return dynamic_cast<CVMDKExtentInfo*>(m_entries[i].get()) != nullptr; };
  size_t pos = 0;
  while (pos < m_entries.size() && !isExtent(pos)) ++pos;
  while (pos < m_entries.size() && isExtent(pos)) ++pos;
  // An insertion in front of the header's end moves the header's end along.
  if (pos < size_t(m_headerInsertIndex)) ++m_headerInsertIndex;
  insertAt(pos, extent);
}

// Adds the descriptor's own entries, not clones, so a change to one of them shows up in the next
// toString. Whatever out already holds stays there.
void CVMDKDescriptor::getExtentEntries(VMDKExtentInfos& out) const {
  for (const auto& e : m_entries)
    if (auto* x = dynamic_cast<CVMDKExtentInfo*>(e.get())) out.add(x);
}

void CVMDKDescriptor::setEncodingUTF8() { setValue("encoding", "UTF-8", kQuoted, kInHeader); }

String CVMDKDescriptor::toString() const {
  String s;
  for (const auto& e : m_entries) {
    s += e->toString();
    s += u'\n';
  }
  return s;
}

// Fills exactly targetSize bytes: 600 bytes of text with a target of 1024 are followed by 424
// bytes of padding. Both size checks come before the first write, so a descriptor that does not
// fit leaves the stream untouched.
void CVMDKDescriptor::store(basq::IOutStream& out, int targetSize, const basq::TBuffer<unsigned char>& padBuffer) {
  // Must come before toString: the bytes are always UTF-8, so the encoding key has to say so, and
  // the key adds to the size checked below. It also changes this object, not just the output.
  setEncodingUTF8();
  const std::string bytes = toString().toUTF8();
  if (int64_t(bytes.size()) > targetSize)
    throw basq::CError("Internal error: actual VMDK descriptor size exceeds target size (actual size: " +
                           basq::toString(uint64_t(bytes.size())) + ", target size: " + basq::toString(targetSize),
                       String(), -1);
  const int pad = targetSize - int(bytes.size());
  if (size_t(pad) > padBuffer.getUsed())
    throw basq::CError("Internal error: pad buffer too small (size: " + basq::toString(uint64_t(padBuffer.getUsed())) +
                           ", needed: " + basq::toString(pad),
                       String(), -1);
  out.write(bytes.data(), int64_t(bytes.size()));
  vmdkWritePadding(out, pad, padBuffer);
}

// ---- typed keys ----

basq::TBuffer<unsigned char> CVMDKDescriptor::getHexValue(const String& key) const {
  const std::vector<uint8_t> bytes = basq::hexDecode(getValue(key));
  return basq::TBuffer<unsigned char>(bytes.data(), bytes.size());
}

void CVMDKDescriptor::setHexValue(const String& key, const basq::TBuffer<unsigned char>& v) {
  setValue(key, basq::hexEncode(v.getData(), v.getUsed(), false), kUnquoted, kInHeader);
}

int32_t CVMDKDescriptor::getVersion() const { return int32_t(basq::parseInt64(getValue("version"), false)); }
void CVMDKDescriptor::setVersion(int32_t v) { setValue("version", basq::toString(v), kUnquoted, kInHeader); }

uint32_t CVMDKDescriptor::getContentID() const { return uint32_t(basq::parseHexInt64(getValue("CID"), false)); }
void CVMDKDescriptor::setContentID(uint32_t v) { setValue("CID", basq::toHexString(v), kUnquoted, kInHeader); }

uint32_t CVMDKDescriptor::getParentContentID() const {
  String v;
  // Without a parentCID key the answer is 0xFFFFFFFF, the format's value for a disk without a
  // parent. A missing CID, in contrast, throws in getContentID.
  if (!tryGetValue("parentCID", v)) return 0xFFFFFFFFu;
  return uint32_t(basq::parseHexInt64(v, true));
}
void CVMDKDescriptor::setParentContentID(uint32_t v) {
  setValue("parentCID", basq::toHexString(v), kUnquoted, kInHeader);
}

String CVMDKDescriptor::getParentFileNameHint() const { return getValue("parentFileNameHint"); }
bool CVMDKDescriptor::tryGetParentFileNameHint(String& out) const { return tryGetValue("parentFileNameHint", out); }
void CVMDKDescriptor::setParentFileNameHint(const String& v) { setValue("parentFileNameHint", v, kQuoted, kInHeader); }

String CVMDKDescriptor::getCreateType() const { return getValue("createType"); }
void CVMDKDescriptor::setCreateType(const String& v) { setValue("createType", v, kQuoted, kInHeader); }

bool CVMDKDescriptor::getBasqCreateExtentFilesOnDemand() const {
  String v;
  // A missing key counts as false; a key that is present must hold something parseBool accepts.
  return tryGetValue("basqCreateExtentFilesOnDemand", v) && basq::parseBool(v);
}
void CVMDKDescriptor::setBasqCreateExtentFilesOnDemand(bool v) {
  setValue("basqCreateExtentFilesOnDemand", v ? "true" : "false", kQuoted, kInHeader);
}

// Unlike the other encryption getters this one does not throw on a missing key, so it can be asked
// of a descriptor that has no encryption keys at all.
String CVMDKDescriptor::getBasqEncryptionAlgorithm() const {
  String v;
  tryGetValue("basqEncAlg", v);
  return v;
}
void CVMDKDescriptor::setBasqEncryptionAlgorithm(const String& v) { setValue("basqEncAlg", v, kUnquoted, kInHeader); }

String CVMDKDescriptor::getBasqEncryptionKeyHashAlgorithm() const { return getValue("basqEncKeyHashAlg"); }
void CVMDKDescriptor::setBasqEncryptionKeyHashAlgorithm(const String& v) {
  setValue("basqEncKeyHashAlg", v, kUnquoted, kInHeader);
}
String CVMDKDescriptor::getBasqEncryptionKeyDerivationAlgorithm() const { return getValue("basqEncKeyDerivAlg"); }
void CVMDKDescriptor::setBasqEncryptionKeyDerivationAlgorithm(const String& v) {
  setValue("basqEncKeyDerivAlg", v, kUnquoted, kInHeader);
}

basq::TBuffer<unsigned char> CVMDKDescriptor::getBasqEncryptionIV() const { return getHexValue("basqEncIV"); }
void CVMDKDescriptor::setBasqEncryptionIV(const basq::TBuffer<unsigned char>& v) { setHexValue("basqEncIV", v); }
basq::TBuffer<unsigned char> CVMDKDescriptor::getBasqEncryptedEncryptionKey() const {
  return getHexValue("basqEncEncKey");
}
void CVMDKDescriptor::setBasqEncryptedEncryptionKey(const basq::TBuffer<unsigned char>& v) {
  setHexValue("basqEncEncKey", v);
}
basq::TBuffer<unsigned char> CVMDKDescriptor::getBasqEncryptionKeyHash() const { return getHexValue("basqEncKeyHash"); }
void CVMDKDescriptor::setBasqEncryptionKeyHash(const basq::TBuffer<unsigned char>& v) {
  setHexValue("basqEncKeyHash", v);
}
basq::TBuffer<unsigned char> CVMDKDescriptor::getBasqEncryptionKeyDerivationSalt() const {
  return getHexValue("basqEncKeyDerivSalt");
}
void CVMDKDescriptor::setBasqEncryptionKeyDerivationSalt(const basq::TBuffer<unsigned char>& v) {
  setHexValue("basqEncKeyDerivSalt", v);
}

String CVMDKDescriptor::getAdapterType() const { return getValue("ddb.adapterType"); }
// New ddb keys go to the end of the list, behind the extents, while the keys above are added to
// the header. The numeric geometry values are quoted as well.
void CVMDKDescriptor::setAdapterType(const String& v) { setValue("ddb.adapterType", v, kQuoted, kAtEnd); }
int64_t CVMDKDescriptor::getGeometrySectors() const {
  return basq::parseInt64(getValue("ddb.geometry.sectors"), false);
}
void CVMDKDescriptor::setGeometrySectors(int64_t v) {
  setValue("ddb.geometry.sectors", basq::toString(v), kQuoted, kAtEnd);
}
int64_t CVMDKDescriptor::getGeometryHeads() const { return basq::parseInt64(getValue("ddb.geometry.heads"), false); }
void CVMDKDescriptor::setGeometryHeads(int64_t v) {
  setValue("ddb.geometry.heads", basq::toString(v), kQuoted, kAtEnd);
}
int64_t CVMDKDescriptor::getGeometryCylinders() const {
  return basq::parseInt64(getValue("ddb.geometry.cylinders"), false);
}
void CVMDKDescriptor::setGeometryCylinders(int64_t v) {
  setValue("ddb.geometry.cylinders", basq::toString(v), kQuoted, kAtEnd);
}

}  // namespace diskform
