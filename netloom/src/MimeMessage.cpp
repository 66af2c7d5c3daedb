#include "netloom/MimeMessage.h"

#include <string>

#include "basq/Error.h"
#include "basq/MTRand.h"
#include "basq/Mutex.h"
#include "netloom/NetRequest.h"

namespace netloom {

using basq::String;

namespace {

void writeText(basq::IOutStream& out, const std::string& bytes) {
  out.write(bytes.data(), static_cast<int64_t>(bytes.size()));
}

const std::string kCRLF = "\r\n";

String encodedBytes(const std::string& utf8) {
  String hex = basq::hexEncode(utf8.data(), utf8.size()).Upper();
  String out;
  for (size_t i = 0; i < hex.length(); i += 2) {
    out += u'=';
    out += hex.mid(i, 2);
  }
  return out;
}

}  // namespace

CMimeMessage::CMimeMessage(const String& contentType) {
  m_headers.set("MIME-Version", "1.0");
  if (!contentType.isEmpty()) m_headers.set("Content-Type", contentType);
}

void CMimeMessage::setBody(const basq::TBuffer<unsigned char>* body, const String& transferEncoding) {
  m_body = body;
  if (transferEncoding.isEmpty()) m_headers.remove("Content-Transfer-Encoding");
  else m_headers.set("Content-Transfer-Encoding", transferEncoding);
}

void CMimeMessage::store(basq::IOutStream& out) const {
  storeHeader(out);
  storeBody(out);
}

void CMimeMessage::storeHeader(basq::IOutStream& out) const {
  for (const auto& [name, value] : m_headers) writeText(out, makeHeaderField(name, value).toLatin1() + kCRLF);
  writeText(out, kCRLF);
}

void CMimeMessage::storeBody(basq::IOutStream& out) const {
  if (m_body && m_body->getUsed()) out.write(m_body->getData(), static_cast<int64_t>(m_body->getUsed()));
}

void CMimeMessage::fillRequest(CNetRequest& request) const {
  basq::P<CNetHeaders> headers = request.getCustomHTTPHeaders();
  if (!headers) {
    headers = new CNetHeaders();
    request.setCustomHTTPHeaders(headers);
  }
  updateNetHeaders(*headers);
  // The header block travels as request headers; only the body is sent.
  basq::P<basq::CBufferStream> body = new basq::CBufferStream(nullptr, 2.0);
  storeBody(*body);
  body->seek(0);
  request.setSendDataStream(body);
  request.setSendDataSize(body->getLength());
}

void CMimeMessage::updateNetHeaders(CNetHeaders& headers) const {
  for (const auto& [name, value] : m_headers) headers.add(name, value);
}

String CMimeMessage::makeHeaderField(const String& name, const String& value) {
  bool printable = true;
  for (char16_t c : value)
    if (c < 0x20 || c > 0x7E) printable = false;
  return name + ": " + (printable ? value : toEncodedWord(value));
}

String CMimeMessage::toEncodedWord(const String& text) {
  static const String kOpen = "=?utf-8?q?", kClose = "?=";
  // An encoded word is at most 75 characters long (RFC 2047).
  const size_t budget = 75 - kOpen.length() - kClose.length();
  String result, word;
  auto close = [&] {
    if (!result.isEmpty()) result += "\r\n ";
    result += kOpen + word + kClose;
    word.clear();
  };
  for (size_t i = 0; i < text.length(); ++i) {
    char16_t c = text[i];
    if ((c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) {
      word += c;
    } else if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.length() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      // A surrogate pair is one character: one four-byte sequence, one word.
      word += encodedBytes(String(text.mid(i, 2)).toUTF8());
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      word += encodedBytes(String(u"\uFFFD").toUTF8());
    } else {
      word += encodedBytes(String(std::u16string(1, c)).toUTF8());
    }
    if (word.length() + 18 > budget) close();
  }
  if (!word.isEmpty()) close();
  return result;
}

String CMimeMessage::toQuotedString(const String& text) {
  String s = text;
  s.replace("\\", "\\\\");
  s.replace("\"", "\\\"");
  s.replace("\r", "\\\r");
  return "\"" + s + "\"";
}

CMultiPartMimeMessage::CMultiPartMimeMessage(const String& subtype) : CMimeMessage(String()) {
  {
    basq::CMutexLock lk(basq::CMTRand::getGlobalInstanceMutex());
    do {
      m_boundary += basq::toHexString(basq::CMTRand::getGlobal().rand64());
    } while (m_boundary.length() < 10);
  }
  m_headers.set("Content-Type", "multipart/" + subtype + "; boundary=" + m_boundary);
}

void CMultiPartMimeMessage::addPart(const CMimeMessage* part) { m_parts.add(basq::PC<CMimeMessage>(part)); }

void CMultiPartMimeMessage::setBody(const basq::TBuffer<unsigned char>*, const String&) {
  throw basq::CError("CMultiPartMimeMessage::setBody should not be used.");
}

void CMultiPartMimeMessage::storeBody(basq::IOutStream& out) const {
  const std::string boundary = m_boundary.toLatin1();
  for (size_t i = 0; i < m_parts.size(); ++i) {
    if (i > 0) writeText(out, kCRLF);
    writeText(out, "--" + boundary + kCRLF);
    m_parts[i]->store(out);
  }
  writeText(out, kCRLF + "--" + boundary + "--" + kCRLF);
}

}  // namespace netloom
