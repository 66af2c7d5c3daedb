#pragma once
// The digest types behind the identifiers the engine stores. MD4, SHA-1 and
// Adler-32 are computed by our own code, so their running state has a layout
// of our own that stays readable across builds; MD5 and SHA-256 come from
// OpenSSL. The combined types hash the same bytes with each part and give
// the parts' results one after another (md4-sha1: 16 + 20 bytes;
// md4-sha1-adler32: 16 + 20 + 4 bytes, Adler-32 big-endian).

#include "reliq/Digest.h"

namespace reliq {

class CDigestTypeBase : public basq::CBase, public virtual IDigestType {
 public:
  basq::String getID() const override { return m_id; }
  int getDigestLength() const override { return m_length; }
  basq::P<IDigest> createDigest() const override;

 protected:
  CDigestTypeBase(const char* id, int length) : m_id(id), m_length(length) {}

 private:
  basq::String m_id;
  int m_length;
};

class CDigestType_MD4 : public CDigestTypeBase {
 public:
  CDigestType_MD4() : CDigestTypeBase("md4", 16) {}
};

class CDigestType_MD5 : public CDigestTypeBase {
 public:
  CDigestType_MD5() : CDigestTypeBase("md5", 16) {}
};

class CDigestType_SHA1 : public CDigestTypeBase {
 public:
  CDigestType_SHA1() : CDigestTypeBase("sha1", 20) {}
};

class CDigestType_SHA256 : public CDigestTypeBase {
 public:
  CDigestType_SHA256() : CDigestTypeBase("sha256", 32) {}
};

class CDigestType_Adler32 : public CDigestTypeBase {
 public:
  CDigestType_Adler32() : CDigestTypeBase("adler32", 4) {}
};

class CDigestType_MD4_SHA1 : public CDigestTypeBase {
 public:
  CDigestType_MD4_SHA1() : CDigestTypeBase("md4-sha1", 36) {}
};

class CDigestType_MD4_SHA1_Adler32 : public CDigestTypeBase {
 public:
  CDigestType_MD4_SHA1_Adler32() : CDigestTypeBase("md4-sha1-adler32", 40) {}
};

}  // namespace reliq
