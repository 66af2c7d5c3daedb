// Our cipher and digests against `openssl speed` on the same 16 KiB buffers.

#include <benchmark/benchmark.h>

#include "ReferenceTool.h"
#include "reliq/CipherManager.h"
#include "reliq/DigestManager.h"

namespace {

// Runs one cipher or digest object over the same 16384-byte buffer in each benchmark's timed loop.
// The object lookup, the buffers and the openssl reference rate are prepared before the loop, so
// they stay out of the measured time. Afterwards setRatio gets the bytes processed, iterations
// times kChunk, and that reference.
constexpr int kChunk = 16384;

void BM_AES256CBC_Encrypt(benchmark::State& state) {
  basq::P<reliq::ICipher> cipher = reliq::CCipherManager::get().getCipher("aes256cbc");
  reliq::ICipher::Key key;
  // AES-256 takes a key of 32 bytes.
  key.setUsed(32);
  unsigned char iv[16] = {};
  std::vector<unsigned char> in(kChunk, 0x5a);
  basq::TBuffer<unsigned char> out;
  const double ref = strxbench::opensslSpeed("aes-256-cbc");
  for (auto _ : state) {
    cipher->encryptBlocks(key, in.data(), kChunk, out, false, iv);
    benchmark::DoNotOptimize(out.getData());
  }
  strxbench::setRatio(state, state.iterations() * kChunk, ref);
}
BENCHMARK(BM_AES256CBC_Encrypt);

void digestBench(benchmark::State& state, const char* id, const char* evp, bool legacy) {
  basq::P<reliq::IDigest> d = reliq::CDigestManager::get().getType(id)->createDigest();
  std::vector<unsigned char> in(kChunk, 0xa5);
  // A null evp stands for a digest without an openssl counterpart: no reference is measured and
  // setRatio gets 0.
  const double ref = evp ? strxbench::opensslSpeed(evp, legacy) : 0.0;
  for (auto _ : state) {
    // One digest object serves the whole loop, so each pass has to reset what the previous finish
    // left behind.
    d->reset();
    d->update(in.data(), in.size());
    d->finish();
    benchmark::DoNotOptimize(d->getResult());
  }
  strxbench::setRatio(state, state.iterations() * kChunk, ref);
}

void BM_SHA1(benchmark::State& s) { digestBench(s, "sha1", "sha1", false); }
void BM_MD4(benchmark::State& s) { digestBench(s, "md4", "md4", true); }
void BM_MD5(benchmark::State& s) { digestBench(s, "md5", "md5", false); }
// The engine's block and full digests; no single tool to compare with.
void BM_MD4_SHA1(benchmark::State& s) { digestBench(s, "md4-sha1", nullptr, false); }
void BM_MD4_SHA1_Adler32(benchmark::State& s) { digestBench(s, "md4-sha1-adler32", nullptr, false); }
BENCHMARK(BM_SHA1);
BENCHMARK(BM_MD4);
BENCHMARK(BM_MD5);
BENCHMARK(BM_MD4_SHA1);
BENCHMARK(BM_MD4_SHA1_Adler32);

}  // namespace
