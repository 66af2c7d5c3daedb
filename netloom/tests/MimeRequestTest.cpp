/*
 * Posts a multipart/related message to a local Python server and compares the parts it reports
 * with the ones put in, so a separate MIME reader judges the result. Before sending, the header
 * list and body stream set by fillRequest are compared with the message's own output. A second
 * request shows how fillRequest treats a header list that is already there.
 */
#include <gtest/gtest.h>

#include "RequestHelpers.h"
#include "netloom/MimeMessage.h"

using basq::P;
using basq::String;
using namespace netloom;
using namespace netloomtest;

TEST(MimeRequests, MultipartRelatedPostedAndReadByPython) {
  OwnMachineRoot root;
  strxtest::ServerProcess server({"python3", "servers/scripted_server.py"});
  std::string all;
  // Covers each byte value once, so NUL, CR and LF inside a part must survive the trip.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string json = "{\"title\":\"backup.bin\"}";
  P<CMultiPartMimeMessage> related = new CMultiPartMimeMessage("related");
  P<CMimeMessage> meta = new CMimeMessage("application/json; charset=UTF-8");
  meta->setBody(new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(json.data()), json.size()), "");
  P<CMimeMessage> data = new CMimeMessage("application/octet-stream");
  data->setBody(new basq::TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(all.data()), all.size()), "binary");
  related->addPart(meta);
  related->addPart(data);

  P<CNetRequest> r = new CNetRequest();
  r->setURL(String(url(server.port(), "/mime")));
  r->setHTTPMethod("POST");
  related->fillRequest(*r);
  ASSERT_TRUE(r->getCustomHTTPHeaders());
  const auto& list = r->getCustomHTTPHeaders()->getList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.front().first, "Content-Type");
  EXPECT_EQ(list.front().second, related->getHeaders().get("Content-Type"));
  basq::CBufferStream body;
  related->storeBody(body);
  ASSERT_TRUE(r->getSendDataStream());
  EXPECT_EQ(r->getSendDataStream()->getPosition(), 0);
  // The stream holds the body alone, as storeBody writes it; the message's header fields travel as
  // request headers instead.
  EXPECT_EQ(r->getSendDataStream()->getLength(), body.getLength());

  Outcome o = performRequest(*r);
  ASSERT_FALSE(o.failed) << o.message;
  std::vector<std::string> lines;
  // The bound includes the end of the text, so a trailing newline would yield one more, empty
  // line: "a\n" gives "a" and "".
  for (size_t pos = 0; pos <= o.body.size();) {
    size_t nl = o.body.find('\n', pos);
    if (nl == std::string::npos) nl = o.body.size();
    lines.push_back(o.body.substr(pos, nl - pos));
    pos = nl + 1;
  }
  auto hex = [](const std::string& s) { return basq::hexEncode(s.data(), s.size()).toUTF8(); };
  EXPECT_EQ(lines, (std::vector<std::string>{"multipart/related", "application/json", hex(json),
                                             "application/octet-stream", hex(all)}));

  // An existing list is extended; a second call appends the fields again.
  P<CNetRequest> twice = new CNetRequest();
  P<CNetHeaders> own = new CNetHeaders();
  own->add("X-Own", "1");
  twice->setCustomHTTPHeaders(own);
  related->fillRequest(*twice);
  related->fillRequest(*twice);
  EXPECT_EQ(twice->getCustomHTTPHeaders().get(), own.get());
  // One field of its own plus two from each of the two calls.
  EXPECT_EQ(own->getList().size(), 5u);
}
