#pragma once
// MIME entities: header fields and an optional body, and multipart entities
// whose body is a sequence of parts between generated boundary lines. They
// write themselves byte for byte: the header block as Latin-1 lines ending in
// CR LF (a value that is not printable ASCII as UTF-8 encoded words), a blank
// line, then the body. No lock; a multipart message may be built on any
// thread.

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/Map.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "netloom/NetHeaders.h"

namespace netloom {

class CNetRequest;

class CMimeMessage : public basq::CBase {
 public:
  // "MIME-Version: 1.0", and "Content-Type" when one is given.
  explicit CMimeMessage(const basq::String& contentType);
  CMimeMessage(const CMimeMessage& o) = default;
  CMimeMessage(CMimeMessage&& o) = default;
  CMimeMessage& operator=(const CMimeMessage& o) = default;
  CMimeMessage& operator=(CMimeMessage&& o) = default;

  // One value per name; names compare by code units and their order is the
  // order of output.
  basq::TMap<basq::String, basq::String>& getHeaders() { return m_headers; }
  // Shares the buffer (null: no body). A non-empty transfer encoding sets
  // "Content-Transfer-Encoding", an empty one removes it; the bytes must
  // already be in that encoding.
  virtual void setBody(const basq::TBuffer<unsigned char>* body, const basq::String& transferEncoding);
  virtual void store(basq::IOutStream& out) const;
  virtual void storeHeader(basq::IOutStream& out) const;
  virtual void storeBody(basq::IOutStream& out) const;

  // The fields become the request's custom headers (the list is made when
  // the request has none, extended otherwise) and the body its send data.
  void fillRequest(CNetRequest& request) const;
  // Appends every field in map order, values as they stand.
  void updateNetHeaders(CNetHeaders& headers) const;

  // "Name: value" without its CR LF; a value that is not all printable
  // ASCII goes through toEncodedWord, so no value can add a line.
  static basq::String makeHeaderField(const basq::String& name, const basq::String& value);
  // "=?utf-8?q?...?=" words of at most 75 characters, joined by CR LF and a
  // blank.
  static basq::String toEncodedWord(const basq::String& text);
  static basq::String toQuotedString(const basq::String& text);

 protected:
  basq::TMap<basq::String, basq::String> m_headers;
  basq::PC<basq::TBuffer<unsigned char>> m_body;
};

class CMultiPartMimeMessage : public CMimeMessage {
 public:
  // "Content-Type: multipart/<subtype>; boundary=<boundary>"; the boundary,
  // fixed here, is at least 10 hexadecimal digits.
  explicit CMultiPartMimeMessage(const basq::String& subtype = "mixed");

  // Shared, not copied: later changes to the part show in later output.
  void addPart(const CMimeMessage* part);
  basq::String getBoundary() const { return m_boundary; }
  // Always throws: a multipart body is made of its parts.
  void setBody(const basq::TBuffer<unsigned char>* body, const basq::String& transferEncoding) override;
  void storeBody(basq::IOutStream& out) const override;

 private:
  basq::TArray<basq::PC<CMimeMessage>> m_parts;
  basq::String m_boundary;
};

}  // namespace netloom
