/*
 * Runs window, concatenation, zero, read-only and late-end streams over small in-memory sources
 * and compares the bytes, positions and error codes that come back. Most sources are rewound
 * buffers drained in small chunks, so that reads cross the edges of windows and parts. A pipe-like
 * source feeds the base class that has to read ahead to learn of the end. Strict reads are
 * expected to refuse a short source and leave the position alone, while lax reads return what
 * there is.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "basq/EnforcingStream.h"
#include "basq/LaggingEOFInStreamBase.h"
#include "basq/StreamAdapters.h"

using namespace basq;

namespace {

// Writing leaves the position behind the text, so without the seek back to 0 a reader would find
// the end at once.
P<CBufferStream> bufferWith(const std::string& text) {
  P<CBufferStream> s = new CBufferStream(nullptr, 2.0);
  s->write(text.data(), static_cast<int64_t>(text.size()));
  s->seek(0);
  return s;
}

// Stops at the first read that returns 0, so the source may return 0 only at its end and chunk
// must be above 0. With the default of 3, a four-byte window arrives as 3, 1 and 0 bytes.
std::string readAll(IInStream& s, int64_t chunk = 3) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(chunk));
  for (;;) {
    int64_t n = s.readLax(buf.data(), chunk);
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// A source that only knows its end after a read came back short, like a
// pipe; it counts how often it was read.
class CPipeLike : public CLaggingEOFInStreamBase {
 public:
  explicit CPipeLike(std::string data) : m_data(std::move(data)) {}
  int64_t getLength() override { return -1; }
  CURI getURI() override { return CURI("pipe:test"); }
  P<IStreamLock> lockRange(int64_t, int64_t, LockType) override { throw CIOError(CIOError::lockNotSupported); }
  void close() override { m_open = false; }
  bool waitReadable(CTimeSpan) override { return true; }
  int rawReads = 0;

 protected:
  int64_t rawReadLax(void* buffer, int64_t count) override {
    ++rawReads;
    // At most two bytes a call, to exercise the loops.
    int64_t n = std::min<int64_t>({count, 2, static_cast<int64_t>(m_data.size()) - m_pos});
    std::memcpy(buffer, m_data.data() + m_pos, static_cast<size_t>(n));
    m_pos += n;
    // The end shows only in a read that gets nothing: "hello" arrives as 2, 2 and 1 bytes, and the
    // fourth call sets the flag. The count must be above 0, since a request for no bytes would set
    // it too.
    if (n == 0) m_eof = true;
    return n;
  }
  int64_t rawReadAvailable(void* buffer, int64_t count) override { return rawReadLax(buffer, count); }
  bool rawEOF() override { return m_eof; }
  bool isOpen() override { return m_open; }
  [[noreturn]] void throwError(CIOError::Code code) override { throw CIOError(code, String(), CProps{{CIOError::paramURI(), "pipe:test"}}); }
  int64_t rawGetPosition() override { return m_pos; }
  // Clearing the flag makes the end something to be found again by an empty read, even after a
  // seek to the end itself.
  void rawSeek(int64_t position) override {
    m_pos = position;
    m_eof = false;
  }

 private:
  std::string m_data;
  int64_t m_pos = 0;
  bool m_eof = false, m_open = true;
};

}  // namespace

TEST(StreamAdapters, PartialInStreamIsAWindow) {
  P<CBufferStream> src = bufferWith("0123456789");
  CPartialInStream part(src, 3, 4);
  EXPECT_EQ(part.getLength(), 4);
  EXPECT_EQ(part.getURI(), src->getURI());
  EXPECT_EQ(readAll(part), "3456");
  EXPECT_TRUE(part.isEndOfStream());
  // Positions count from the start of the window: 2 here is byte 5 of the source.
  part.seek(2);
  char b[2];
  part.read(b, 2);
  EXPECT_EQ(std::string(b, 2), "56");
  // One byte of the window is left, so a strict read of two must fail although the source itself
  // has more.
  part.seek(3);
  EXPECT_THROW(part.read(b, 2), CIOError);
  EXPECT_EQ(part.getPosition(), 3);  // the refused read took nothing
  // A window longer than the source ends with the source.
  CPartialInStream longer(bufferWith("abc"), 1, 10);
  EXPECT_EQ(readAll(longer), "bc");
  EXPECT_THROW(CPartialInStream(src, -1, 2), CInvalidArgError);
  part.close();
  // A second close must do nothing, while other calls on the closed window throw.
  part.close();
  EXPECT_THROW(part.getLength(), CIOError);
}

TEST(StreamAdapters, PartialIOStreamWritesInsideTheWindowOnly) {
  P<CBufferStream> src = bufferWith("..........");
  CPartialIOStream part(src, 2, 5);
  part.write("abc", 3);
  EXPECT_EQ(part.getPosition(), 3);
  try {
    part.write("xyz", 3);
    FAIL();
  } catch (const CIOError& e) {
    EXPECT_EQ(e.getCode(), CIOError::writeError);
  }
  // The refused "xyz" would have ended at 6 in a window of 5. That "de" now lands at 3 and 4 shows
  // that no part of it was written and the position stayed.
  part.write("de", 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(src->getBuffer().getData()), 10), "..abcde...");
  part.seek(1);
  char b[4];
  part.read(b, 4);
  EXPECT_EQ(std::string(b, 4), "bcde");
  EXPECT_TRUE(part.isEndOfStream());
  EXPECT_THROW(part.setLength(3), CIOError);
}

TEST(StreamAdapters, ConcatJoinsPartsAndSeeksAcrossThem) {
  TArray<P<IInStream>> parts;
  parts.add(bufferWith("abc"));
  parts.add(new CZeroInStream(0));
  parts.add(new CZeroInStream(2));
  parts.add(bufferWith("xyz"));
  CConcatInStream cat(parts, CURI("fullDiskStream:test"));
  EXPECT_EQ(cat.getLength(), 8);
  EXPECT_EQ(readAll(cat, 4), std::string("abc\0\0xyz", 8));
  EXPECT_TRUE(cat.isEndOfStream());
  struct Case {
    int64_t pos, count;
    std::string want;
  };
  // The parts cover 0-2, nothing, 3-4 and 5-7. Reading 3 bytes at 2 takes "c", steps over the
  // empty part and takes both zeros; reading 2 at 4 crosses from zeros into "xyz". A read of no
  // bytes at the very end, 8, is allowed.
  const Case cases[] = {{0, 1, "a"}, {2, 3, std::string("c\0\0", 3)}, {4, 2, std::string("\0x", 2)}, {7, 1, "z"}, {8, 0, ""}};
  for (const auto& c : cases) {
    cat.seek(c.pos);
    std::string got(static_cast<size_t>(c.count), '?');
    cat.read(got.data(), c.count);
    EXPECT_EQ(got, c.want) << c.pos;
  }
  cat.seek(6);
  char b[3];
  EXPECT_THROW(cat.read(b, 3), CIOError);
  EXPECT_EQ(cat.getPosition(), 6);
}

// A volume's sectors seen through the disk bytes before and after it: the
// whole is aligned as the volume where each part starts on a sector, so a
// reader that falls back to reading sector by sector steps by sectors.
TEST(StreamAdapters, ConcatIsAlignedAsItsPartsWhereEachStartsAligned) {
  struct Case {
    const char* name;
    int64_t before;  // bytes of the unaligned part in front
    int64_t positionAlign, bufferAlign;
  };
  // 1024 is two sectors of 512, so the sector part keeps its alignment inside the whole. 1000 is
  // no multiple of 512, which leaves a position alignment of 1. The buffer alignment of 4096 does
  // not depend on where a part starts.
  const Case cases[] = {{"SectorsAfterSectors", 1024, 512, 4096}, {"SectorsAfterAnOddPart", 1000, 1, 4096},
                        {"SectorsFirst", 0, 512, 4096}};
  for (const Case& c : cases) {
    TArray<P<IInStream>> parts;
    parts.add(new CZeroInStream(c.before));
    P<CBufferStream> sectors = bufferWith(std::string(2048, 's'));
    parts.add(new CEnforcingIOStreamWrapper(sectors.get(), 512, 4096, 65536, -1));
    parts.add(bufferWith("tail"));
    CConcatInStream cat(parts);
    int64_t position = 0, buffer = 0, best = 0;
    IAlignedStreamBase::getAlignInfo(&cat, position, buffer, best);
    EXPECT_EQ(position, c.positionAlign) << c.name;
    EXPECT_EQ(buffer, c.bufferAlign) << c.name;
    EXPECT_EQ(best % position, 0) << c.name;
  }
}

TEST(StreamAdapters, ConcatReportsAPartThatEndsEarly) {
  // The part claims ten bytes but has three.
  TArray<P<IInStream>> parts;
  parts.add(new CPartialInStream(bufferWith("abc"), 0, 10));
  CConcatInStream cat(parts);
  char b[10];
  try {
    // Even a lax read throws here: a part that ends before its stated length is an error, not the
    // end of the whole.
    cat.readLax(b, 10);
    FAIL();
  } catch (const CIOError& e) {
    EXPECT_EQ(e.getCode(), CIOError::readError);
  }
}

TEST(StreamAdapters, ZeroStreamAndReadOnlyWrapper) {
  CZeroInStream z(5);
  char b[8];
  std::memset(b, 'x', sizeof b);
  EXPECT_EQ(z.readLax(b, 8), 5);
  // The sixth byte keeps its 'x', so nothing was written past the five bytes reported.
  EXPECT_EQ(std::string(b, 6), std::string("\0\0\0\0\0x", 6));
  EXPECT_TRUE(z.isEndOfStream());

  P<CBufferStream> src = bufferWith("data");
  CInStreamToIOStreamWrapper w(src);
  EXPECT_EQ(w.getLength(), 4);
  EXPECT_EQ(readAll(w), "data");
  try {
    w.write("x", 1);
    FAIL();
  } catch (const CIOError& e) {
    EXPECT_EQ(e.getCode(), CIOError::accessDenied);
  }
  EXPECT_THROW(w.setLength(0), CIOError);
  EXPECT_NO_THROW(w.flush());
  w.close();
  EXPECT_THROW(w.getLength(), CIOError);
}

TEST(StreamAdapters, LaggingEOFLooksOneByteAhead) {
  CPipeLike p("hello");
  // Nothing has been read yet, so the end is unknown and the answer is false without a read.
  EXPECT_FALSE(p.isEndOfStream_NonBlocking());
  EXPECT_FALSE(p.isEndOfStream());  // reads one byte ahead
  // The byte read ahead still counts as unread, so it must not move the position.
  EXPECT_EQ(p.getPosition(), 0);
  char b[8];
  p.read(b, 3);
  EXPECT_EQ(std::string(b, 3), "hel");
  EXPECT_EQ(p.getPosition(), 3);
  EXPECT_EQ(p.readLax(b, 8), 2);
  EXPECT_EQ(std::string(b, 2), "lo");
  EXPECT_TRUE(p.isEndOfStream());
  EXPECT_EQ(p.readLax(b, 8), 0);
  // Seeking back drops the end found before. Only "o" is left at 4, so the strict read of two runs
  // out of data.
  p.seek(4);
  EXPECT_FALSE(p.isEndOfStream());
  try {
    p.read(b, 2);
    FAIL();
  } catch (const CIOError& e) {
    EXPECT_EQ(e.getCode(), CIOError::unexpectedEndOfData);
  }
  EXPECT_EQ(p.readLax(b, 0), 0);
  p.close();
  try {
    p.readLax(b, 1);
    FAIL();
  } catch (const CIOError& e) {
    EXPECT_EQ(e.getCode(), CIOError::closed);
  }
}

TEST(StreamAdapters, DataStreamsOverAdapters) {
  // A record split over two parts reads back whole.
  P<CBufferStream> whole = new CBufferStream(nullptr, 2.0);
  CDataOutStream out(*whole);
  out.writeInt64(INT64_MAX).writeString("split");
  const auto& bytes = whole->getBuffer();
  TArray<P<IInStream>> parts;
  // Both windows share one source that still stands at its end after the writing, so each has to
  // read by its own offset and not by the source's position.
  parts.add(new CPartialInStream(whole, 0, 5));
  parts.add(new CPartialInStream(whole, 5, static_cast<int64_t>(bytes.getUsed()) - 5));
  CConcatInStream cat(parts);
  CDataInStream in(cat);
  EXPECT_EQ(in.readInt64(), INT64_MAX);
  EXPECT_EQ(in.readString(), "split");
  EXPECT_TRUE(in.isEndOfStream());
}

TEST(StreamAdapters, AlignmentOfAnyStream) {
  struct CAligned : public CBufferStream, public virtual IAlignedStreamBase {
    CAlignInfo getAlignInfo() override { return {512, 0, 4096}; }
  };
  int64_t pos = 0, buf = 0, best = 0;
  CAligned aligned;
  IAlignedStreamBase::getAlignInfo(&aligned, pos, buf, best);
  EXPECT_EQ(pos, 512);
  EXPECT_EQ(buf, 1);  // never below 1
  EXPECT_EQ(best, 4096);
  CBufferStream plain;
  // The three variables still hold the values of the aligned stream, so a stream that states no
  // alignment must have them overwritten with 1.
  IAlignedStreamBase::getAlignInfo(&plain, pos, buf, best);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(buf, 1);
  EXPECT_EQ(best, 1);
}
