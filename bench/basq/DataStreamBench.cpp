// Throughput of the typed data streams and of the string basics they and
// every stored record lean on.

#include <benchmark/benchmark.h>

#include <vector>

#include "basq/MTRand.h"
#include "basq/Stream.h"
#include "basq/String.h"

using namespace basq;

namespace {

// Shared by the write and read benchmarks, so both handle the same records and their records/s
// figures compare directly.
constexpr int kRecords = 1000000;

// A mixed record as stored state looks: a tag, counters, a flag, a short
// name and a time.
void writeRecord(CDataOutStream& out, int i, const String& name) {
  // BM_DataStreamRead reads these fields back in exactly this order and with the matching types,
  // so a change here needs the same change there. The tag keeps only the low byte: record 300
  // writes 44.
  out.writeUInt8(static_cast<uint8_t>(i))
      .writeInt32(i)
      .writeInt64(int64_t(i) * 1000003)
      .writeBool(i & 1)
      .writeString(name)
      .writeTime(CTime::fromMicros(1700000000000000 + i));
}

// The seed is constant, so the write and read benchmarks get equal names. Lengths run from 13 to
// 28 characters: the 5 of the prefix plus 8 to 23 letters.
std::vector<String> makeNames() {
  std::vector<String> names;
  CMTRand rng(42);
  for (int k = 0; k < 64; ++k) {
    String s = "file-";
    for (int c = 0; c < 8 + k % 16; ++c) s += static_cast<char16_t>(u'a' + rng.randBelow(26));
    names.push_back(s);
  }
  return names;
}

void BM_DataStreamWrite(benchmark::State& state) {
  const auto names = makeNames();
  int64_t bytes = 0;
  for (auto _ : state) {
    // A new stream for each iteration, so its setup and filling from empty are part of the
    // measured time.
    CBufferStream buf(nullptr, 2.0);
    CDataOutStream out(buf);
    // The mask 63 works as a modulo because makeNames returns 64 names, a power of two: record 64
    // takes name 0 again.
    for (int i = 0; i < kRecords; ++i) writeRecord(out, i, names[static_cast<size_t>(i) & 63]);
    bytes += buf.getLength();
    benchmark::DoNotOptimize(buf.getBuffer().getData());
  }
  state.SetBytesProcessed(bytes);
  state.counters["records/s"] = benchmark::Counter(double(kRecords) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataStreamWrite)->Unit(benchmark::kMillisecond);

void BM_DataStreamRead(benchmark::State& state) {
  const auto names = makeNames();
  CBufferStream buf(nullptr, 2.0);
  CDataOutStream out(buf);
  for (int i = 0; i < kRecords; ++i) writeRecord(out, i, names[static_cast<size_t>(i) & 63]);
  int64_t bytes = 0;
  for (auto _ : state) {
    // The records are written once, before timing. Writing and each earlier pass leave the
    // position at the end, so every pass must rewind first.
    buf.seek(0);
    CDataInStream in(buf);
    int64_t sum = 0;
    for (int i = 0; i < kRecords; ++i) {
      sum += in.readUInt8();
      sum += in.readInt32();
      sum += in.readInt64();
      sum += in.readBool();
      sum += static_cast<int64_t>(in.readString().size());
      sum += in.readTime().toMicros();
    }
    benchmark::DoNotOptimize(sum);
    bytes += buf.getLength();
  }
  state.SetBytesProcessed(bytes);
  state.counters["records/s"] = benchmark::Counter(double(kRecords) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DataStreamRead)->Unit(benchmark::kMillisecond);

void BM_StringOrdinalCompare(benchmark::State& state) {
  // Paths that share a long prefix, as sorted folder listings have.
  const size_t len = static_cast<size_t>(state.range(0));
  String a(len, u'x'), b(len, u'x');
  // The strings differ only in their last character, so a comparison has to get through the whole
  // shared prefix before it can decide.
  a[len - 1] = u'a';
  b[len - 1] = u'b';
  for (auto _ : state) {
    benchmark::DoNotOptimize(a.compare(b));
    benchmark::DoNotOptimize(b < a);
  }
  // Two comparisons per iteration and two bytes per UTF-16 unit, counting one operand only: length
  // 16 gives 64 bytes.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len) * 2 * 2);
}
BENCHMARK(BM_StringOrdinalCompare)->Arg(16)->Arg(256);

String mixedText() {
  // ASCII with accented letters, CJK and an emoji, in the proportions of
  // real file names.
  String piece = String("Documents/Rechnung-M\xC3\xA4rz-\xE6\x9D\xB1\xE4\xBA\xAC-\xF0\x9F\x98\x80.pdf/");
  String s;
  while (s.size() < 4096) s += piece;
  return s;
}

void BM_StringToUTF8(benchmark::State& state) {
  const String s = mixedText();
  int64_t bytes = 0;
  for (auto _ : state) {
    std::string u = s.toUTF8();
    // Counts the UTF-8 output, as BM_StringFromUTF8 counts its UTF-8 input, so both rates use the
    // same unit.
    bytes += static_cast<int64_t>(u.size());
    benchmark::DoNotOptimize(u.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_StringToUTF8);

void BM_StringFromUTF8(benchmark::State& state) {
  // Encoded ahead of the loop, so only decoding is timed.
  const std::string u = mixedText().toUTF8();
  for (auto _ : state) {
    String s = String::fromUTF8(u);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(u.size()));
}
BENCHMARK(BM_StringFromUTF8);

}  // namespace
