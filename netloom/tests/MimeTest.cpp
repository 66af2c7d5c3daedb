/*
 * Checks the exact text that MIME messages and header values are written as, then has Python's
 * email package read the same output back. The text comparisons fix field order, line ends,
 * encoded words and multipart delimiters, while the Python runs show that another reader recovers
 * the original values and bytes. Small helpers convert between strings and the buffers and streams
 * the messages use.
 */
#include <gtest/gtest.h>

#include <string>

#include "PythonCheck.h"
#include "basq/Error.h"
#include "netloom/MimeMessage.h"
#include "strxtest/TempDir.h"

using basq::String;
using namespace netloom;
using netloomtest::pythonOut;
using netloomtest::runPython;

namespace {

// Takes the length from the buffer rather than looking for a NUL, so binary bodies come back
// whole.
std::string stored(const CMimeMessage& m, bool bodyOnly = false) {
  basq::CBufferStream out;
  if (bodyOnly) m.storeBody(out);
  else m.store(out);
  return std::string(reinterpret_cast<const char*>(out.getBuffer().getData()), out.getBuffer().getUsed());
}

basq::P<basq::TBuffer<unsigned char>> bytes(const std::string& s) {
  return new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

}  // namespace

TEST(MimeMessage, HeaderBlockAndBody) {
  // An empty type leaves Content-Type out, but MIME-Version and the blank line ending the header
  // block are still written.
  EXPECT_EQ(stored(CMimeMessage("")), "MIME-Version: 1.0\r\n\r\n");
  CMimeMessage text("text/plain");
  auto hi = bytes("hi");
  text.setBody(hi, "");
  EXPECT_EQ(stored(text), "Content-Type: text/plain\r\nMIME-Version: 1.0\r\n\r\nhi");
  text.setBody(hi, "binary");
  // The encoding name is a label: the body "hi" is written unchanged. Setting the body again with
  // an empty name takes the field away.
  EXPECT_EQ(stored(text), "Content-Transfer-Encoding: binary\r\nContent-Type: text/plain\r\nMIME-Version: 1.0\r\n\r\nhi");
  text.setBody(hi, "");
  text.getHeaders().set("content-type", "second");
  // Names in this map are case-sensitive, so "content-type" is a second field. Lower-case letters
  // sort after upper-case ones, which puts it behind MIME-Version.
  EXPECT_EQ(stored(text), "Content-Type: text/plain\r\nMIME-Version: 1.0\r\ncontent-type: second\r\n\r\nhi");
  text.setBody(nullptr, "");
  EXPECT_EQ(stored(text, true), "");

  CNetHeaders list;
  list.add("First", "x");
  text.updateNetHeaders(list);
  // The entry already there plus the three fields of the message, appended in their sorted order.
  ASSERT_EQ(list.getList().size(), 4u);
  EXPECT_EQ(list.getList().back().first, "content-type");
}

TEST(MimeMessage, EncodedWordsAndQuotedStrings) {
  EXPECT_EQ(CMimeMessage::makeHeaderField("X", String(u"Gr\u00F6\u00DFe")), "X: =?utf-8?q?Gr=C3=B6=C3=9Fe?=");
  // makeHeaderField leaves plain ASCII readable, whereas toEncodedWord, called directly, encodes
  // even "a b".
  EXPECT_EQ(CMimeMessage::makeHeaderField("X", "a b"), "X: a b");
  EXPECT_EQ(CMimeMessage::toEncodedWord("a b"), "=?utf-8?q?a=20b?=");
  EXPECT_EQ(CMimeMessage::toEncodedWord(String(u"Gr\u00FC\u00DFe")), "=?utf-8?q?Gr=C3=BC=C3=9Fe?=");
  // The first word ends after 46 encoded characters, in the middle of "txt". A decoder drops the
  // line break and blank between neighbouring encoded words, so the text joins up again.
  EXPECT_EQ(CMimeMessage::toEncodedWord(String(u"attachment; filename=Gr\u00FC\u00DFe.txt")),
            "=?utf-8?q?attachment=3B=20filename=3DGr=C3=BC=C3=9Fe=2Et?=\r\n =?utf-8?q?xt?=");
  EXPECT_EQ(CMimeMessage::toEncodedWord(""), "");

  String twenty(20, u'\u00FC');
  std::string groups8;
  for (int i = 0; i < 8; ++i) groups8 += "=C3=BC";
  // Each character takes six encoded ones, so a word closes after eight of them, at 48, and twenty
  // split into 8, 8 and 4.
  EXPECT_EQ(CMimeMessage::toEncodedWord(twenty).toUTF8(),
            "=?utf-8?q?" + groups8 + "?=\r\n =?utf-8?q?" + groups8 + "?=\r\n =?utf-8?q?=C3=BC=C3=BC=C3=BC=C3=BC?=");

  // A surrogate pair stays one four-byte sequence inside one word; a lone
  // half becomes U+FFFD.
  String emojis;
  for (int i = 0; i < 5; ++i) emojis += String(u"\U0001F600");
  // The 43 ASCII characters move the first emoji near the end of a word, where a split inside its
  // twelve encoded characters would show.
  String words = CMimeMessage::toEncodedWord("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG" + emojis);
  for (const String& w : words.split(String(u"\r\n "))) {
    EXPECT_LE(w.length(), 75u) << w.toUTF8();
    // A word with the lead byte "=F0" must hold the full sequence as well, and a word without it
    // must not.
    EXPECT_EQ(w.toUTF8().find("=F0=9F=98=80") == std::string::npos ? 0 : 1, w.contains("=F0") ? 1 : 0);
  }
  EXPECT_EQ(CMimeMessage::toEncodedWord(String(u"\xD83D" u"x")), "=?utf-8?q?=EF=BF=BDx?=");

  EXPECT_EQ(CMimeMessage::toQuotedString(String(u"a\"b\\c")), String(u"\"a\\\"b\\\\c\""));
  // A carriage return is escaped with a backslash just like a quote or a backslash.
  EXPECT_EQ(CMimeMessage::toQuotedString("a\rb"), String("\"a\\\rb\""));
}

TEST(MimeMessage, PythonDecodesOurWordsAndNoValueAddsALine) {
  const std::vector<String> values = {
      String(20, u'\u00FC'),          String(u"\U0001F600 smile"), String("carriage\rreturn"),
      String("line\r\nX-Injected: 1"), String(u"Gr\u00F6\u00DFe"),  String("tab\there"),
      String("plain ascii value"),
  };
  std::vector<std::string> blocks;
  for (const auto& v : values) blocks.push_back((CMimeMessage::makeHeaderField("X-Value", v) + "\r\n\r\n").toUTF8());
  // The script asserts that X-Value is the sole field, so a line end inside a value that started a
  // new header would stop it. The CR LF value must also come back unaltered.
  std::vector<std::string> decoded =
      runPython(std::string(pythonOut()) +
                    "from email.parser import BytesParser\n"
                    "from email.header import decode_header, make_header\n"
                    "for a in sys.argv[1:]:\n"
                    "    m = BytesParser().parsebytes(a.encode('latin-1'))\n"
                    "    assert list(m.keys()) == ['X-Value'], m.keys()\n"
                    "    out(str(make_header(decode_header(m['X-Value']))))\n",
                blocks);
  ASSERT_EQ(decoded.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(decoded[i], values[i].toUTF8()) << blocks[i];
}

TEST(MultiPartMimeMessage, LayoutBoundaryAndParts) {
  CMultiPartMimeMessage related("related");
  String b = related.getBoundary();
  EXPECT_GE(b.length(), 10u);
  EXPECT_NE(CMultiPartMimeMessage().getBoundary(), b);
  EXPECT_EQ(related.getHeaders().get("Content-Type"), "multipart/related; boundary=" + b);
  const std::string B = b.toUTF8();
  // Without parts just the closing delimiter is written, led by its own line break.
  EXPECT_EQ(stored(related, true), "\r\n--" + B + "--\r\n");

  basq::P<CMimeMessage> json = new CMimeMessage("application/json");
  json->setBody(bytes("{}"), "");
  basq::P<CMimeMessage> data = new CMimeMessage("application/octet-stream");
  related.addPart(json);
  related.addPart(data);
  data->setBody(bytes("D1"), "");  // changed after adding: shows
  // The line break before a later delimiter belongs to the delimiter, not to the part, so the body
  // "{}" gains nothing. The first delimiter follows the blank line directly.
  EXPECT_EQ(stored(related), "Content-Type: multipart/related; boundary=" + B + "\r\nMIME-Version: 1.0\r\n\r\n--" + B +
                                 "\r\nContent-Type: application/json\r\nMIME-Version: 1.0\r\n\r\n{}\r\n--" + B +
                                 "\r\nContent-Type: application/octet-stream\r\nMIME-Version: 1.0\r\n\r\nD1\r\n--" + B +
                                 "--\r\n");
  try {
    related.setBody(nullptr, "");
    ADD_FAILURE() << "a multipart body was set";
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), "CMultiPartMimeMessage::setBody should not be used.");
  }
  // The copy must keep the boundary, since the copied Content-Type field names it.
  CMultiPartMimeMessage copy(related);
  EXPECT_EQ(copy.getBoundary(), b);
  EXPECT_EQ(stored(copy), stored(related));
}

TEST(MultiPartMimeMessage, PythonReadsEveryPartByteForByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string json = "{\"name\":\"backup.bin\",\"parents\":[\"root\"]}";
  CMultiPartMimeMessage related("related");
  basq::P<CMimeMessage> meta = new CMimeMessage("application/json; charset=UTF-8");
  meta->setBody(bytes(json), "");
  basq::P<CMimeMessage> data = new CMimeMessage("application/octet-stream");
  data->setBody(bytes(all), "binary");
  related.addPart(meta);
  related.addPart(data);
  strxtest::TempDir dir;
  // Passed through a file because a command-line argument ends at the first NUL, and this message
  // contains one.
  strxtest::writeFile(dir.file("message"), stored(related));
  // parsebytes, not parse: parse reads a file as text and turns a lone CR
  // into a line feed.
  std::vector<std::string> parts = runPython(std::string(pythonOut()) +
                                                 "from email.parser import BytesParser\n"
                                                 "from email import policy\n"
                                                 "m = BytesParser(policy=policy.HTTP).parsebytes(open(sys.argv[1], 'rb').read())\n"
                                                 "out(m.get_content_type())\n"
                                                 "out(m.get_boundary())\n"
                                                 "for p in m.iter_parts():\n"
                                                 "    out(p.get_content_type())\n"
                                                 "    out(p.get_payload(decode=True).decode('latin-1'))\n",
                                             {dir.file("message")});
  // The type and boundary of the whole, then a type and a payload for each of the two parts.
  ASSERT_EQ(parts.size(), 6u);
  EXPECT_EQ(parts[0], "multipart/related");
  EXPECT_EQ(parts[1], related.getBoundary().toUTF8());
  EXPECT_EQ(parts[2], "application/json");
  EXPECT_EQ(parts[3], json);
  EXPECT_EQ(parts[4], "application/octet-stream");
  // The script decodes the payload as Latin-1, so byte E9 arrives as U+00E9 in UTF-8. The expected
  // bytes need the same conversion before comparing.
  EXPECT_EQ(String::fromLatin1(all).toUTF8(), parts[5]);
}
