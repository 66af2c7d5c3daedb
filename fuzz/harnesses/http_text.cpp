// What the HTTP client reads from servers: status lines, raw header blocks
// and header lines, Content-Range and Server values, HTTP dates,
// Content-Disposition values, query strings and percent-escapes, and the
// message in an error body.

#include <cstdlib>
#include <list>

#include "../FuzzSupport.h"
#include "netloom/HTTPContentRange.h"
#include "netloom/HTTPServerHeader.h"
#include "netloom/HTTPUtils.h"
#include "netloom/MimeMessage.h"
#include "netloom/NetHeaders.h"
#include "netloom/NetRequest.h"

// The selector sends each input to one of eight groups of parsers, and StrxFuzzSeeds supplies at
// least one starting text for each. Calls wrapped in tolerate may refuse a text by throwing; those
// outside it must take any text, since an exception from them would leave the function and end the
// run. Cases 5 and 7 also check a property of the result and abort when it does not hold.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using strxfuzz::tolerate;
  // Kept whole rather than reduced modulo 8, because case 6 reads bit 3 as well: 6 picks
  // text/plain, and 14, also case 6, picks text/html.
  const unsigned which = strxfuzz::selector(data, size);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const basq::String text = basq::String::fromUTF8(bytes);
  switch (which % 8) {
    case 0: {
      int32_t code = 0;
      basq::String info;
      tolerate([&] { netloom::parseHTTPStatusLine(text, code, info); });
      break;
    }
    case 1: {
      std::list<std::pair<basq::String, basq::String>> headers;
      netloom::parseRawHeaderData(text, headers);
      netloom::CNetHeaders list;
      for (const auto& field : headers) {
        basq::String name, value;
        // Only the split is tolerated, so a field that cannot be split again is still added to the
        // list and reaches fillMap.
        tolerate([&] { netloom::CNetHeaders::splitEntry(field.first + ":" + field.second, name, value); });
        list.add(field.first, field.second);
      }
      basq::TMap<basq::String, basq::String> map;
      list.fillMap(map);
      break;
    }
    case 2:
      tolerate([&] { netloom::CHTTPContentRange::parse(text); });
      netloom::CHTTPServerHeader(text).getComponentVersionMap();
      break;
    case 3: {
      basq::CTimeFields fields;
      // The fields are converted only after a successful parse, as they hold no date otherwise.
      if (netloom::tryParseHttpDateTime(text, fields)) fields.toTimeUTC();
      break;
    }
    case 4: {
      basq::TMap<basq::String, basq::String> params;
      netloom::parseContentDispositionHeader(text, params);
      netloom::isValidEmailAddress(text);
      break;
    }
    case 5: {
      basq::TMap<basq::String, basq::String> params;
      netloom::decodeURLParams(text, params);
      // What we escape comes back as it was.
      const basq::String plain = netloom::urlUnescape(text, true);
      // Compares with the unescaped text, not with the input, because several escaped forms can
      // mean the same text: "%41" and "A" both give "A".
      if (netloom::urlUnescape(netloom::urlEscape(plain, true), true) != plain) std::abort();
      break;
    }
    case 6: {
      basq::TMap<basq::String, basq::String> headers;
      headers.set("content-type", which & 8 ? "text/html" : "text/plain");
      netloom::CNetRequest::getServerErrorMessageFromResponseData(data, static_cast<int32_t>(size), headers);
      break;
    }
    case 7: {
      // No header value of ours may add a line: a line break only ever
      // folds, CR LF and a blank.
      const basq::String field = netloom::CMimeMessage::makeHeaderField("X", text);
      for (size_t i = 0; i < field.length(); ++i) {
        // The length test comes before the two look-aheads, so a CR among the last two characters
        // aborts without reading past the end.
        if (field[i] == u'\r' && (i + 2 >= field.length() || field[i + 1] != u'\n' || field[i + 2] != u' ')) std::abort();
        // Catches a bare LF, which the CR test above would never notice.
        if (field[i] == u'\n' && (i == 0 || field[i - 1] != u'\r')) std::abort();
      }
      break;
    }
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  auto text = [&](const char* name, unsigned selector, const std::string& s) {
    strxfuzz::putSeed(put, name, selector, s.data(), s.size());
  };
  text("ours-status", 0, "HTTP/1.1 404 Not Found");
  text("ours-status-h2", 0, "HTTP/2 200");
  netloom::CNetHeaders h;
  h.add("Content-Type", "text/html; charset=utf-8");
  h.add("Set-Cookie", "a=1");
  h.add("Set-Cookie", "b=2");
  std::string block = "HTTP/1.1 200 OK\r\n";
  for (const auto& [n, v] : h.getList()) block += (n + ": " + v).toUTF8() + "\r\n";
  // The second line starts with blanks and so continues X-Folded; the empty line after it ends the
  // block.
  block += "X-Folded: a\r\n  b\r\n\r\n";
  text("ours-header-block", 1, block);
  text("ours-content-range", 2, "bytes 0-499/1234");
  text("ours-content-range-star", 2, "bytes */*");
  text("ours-server", 2, "Srv/1.2 (Win64) Mod/3");
  // This and the next two seeds write the same moment in the three date forms HTTP knows; the
  // second has a two-digit year, the third pads the day with a blank.
  text("ours-date-1123", 3, "Sun, 06 Nov 1994 08:49:37 GMT");
  text("ours-date-850", 3, "Sunday, 06-Nov-94 08:49:37 GMT");
  text("ours-date-asctime", 3, "Sun Nov  6 08:49:37 1994");
  text("ours-disposition", 4, "attachment; filename=\"a b.txt\"; size=\"5\"");
  basq::TMap<basq::String, basq::String> params;
  params.set("a", "x y");
  // The & and = would split the pair if they were not escaped in the query.
  params.set("b", basq::String(u"\u00E9&="));
  text("ours-query", 5, netloom::encodeURLParams(params).toUTF8());
  text("ours-html-body", 6 | 8, "<html><body><p>Bad  gateway</p>\r\n</body></html>");
  // Copied unchanged, this would put an X after CR LF and trip the check in case 7.
  text("ours-header-value", 7, "line\r\nX-Injected: 1");
}
