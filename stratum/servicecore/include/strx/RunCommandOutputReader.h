#pragma once
// Turns what a console command writes into text, keeps all of it, and
// hands it out line by line (a line ends at LF, CR LF, or a CR followed by
// another character; its terminator stays with it) with a short history.
// Output that is not plain ASCII is decoded with the console's code page;
// output in UTF-16 is recognised. A character split between two reads is
// decoded once its last byte has come. Reading never waits for output.
//
// No lock: one thread uses a reader.

#include <cstdint>
#include <string>
#include <vector>

#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class CRunCommandThreadOutputReader : public basq::CBase {
 public:
  // Over a fixed text: closed from the start.
  explicit CRunCommandThreadOutputReader(const basq::String& text);
  // A code page above 0 that the system does not know is not taken.
  CRunCommandThreadOutputReader(basq::IInStream* stream, int32_t nonAsciiCodepage, int32_t historyLength);
  ~CRunCommandThreadOutputReader() override;

  // Moves to the next complete line; false when none is complete yet.
  bool nextLine();
  basq::String getLine() const;
  // The current line and up to the history's length of lines before it.
  basq::String getLineHistory() const;
  // What follows the current line; start receives its position (left as
  // it was for an empty text).
  basq::String getRemainingOutputAfterCurrentLine(int32_t& start) const;
  basq::String getCompleteOutput();
  // Without untilEnd, a stream without a length is read only while it has
  // something waiting.
  void ensureReadAll(bool untilEnd);
  // Reads the rest, closes and releases the stream; failures are logged.
  void close();
  void setNonAsciiCodepage(int32_t codepage, bool force);

  // Decodes bytes as the console wrote them. With final false, a character
  // cut off at the end is left undecoded: consumed stops before it.
  static basq::String createStringFromBuffer(const unsigned char* bytes, size_t count, int32_t codepage, bool final,
                                             size_t* consumed = nullptr);

 private:
  void init(basq::IInStream* stream, int32_t codepage, int32_t historyLength);
  int32_t appendAvailableDataToOutString();
  bool hasMoreOutputForLineReader();
  bool streamEnded();
  int32_t appendDecoded(bool final);
  int32_t textLength() const { return static_cast<int32_t>(m_text.size()); }

  basq::String m_text;
  basq::P<basq::IInStream> m_stream;
  bool m_closed = true;
  int32_t m_nonAsciiCodepage = -1;
  int32_t m_lineStart = 0;
  int32_t m_lineEnd = -1;
  bool m_advancePending = false;
  std::vector<int32_t> m_lineHistory;
  // Bytes read but not yet decoded: the start of a character whose end has
  // not come.
  std::string m_undecoded;
};

}  // namespace strx
