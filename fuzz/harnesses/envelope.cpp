// The compress-and-encrypt envelope of stored records, and encrypted path
// names, as a storage hands them back.

#include "../FuzzSupport.h"
#include "reliq/PasswordKeyCache.h"
#include "reliq/CipherManager.h"
#include "strx/CompressEncrypt.h"
#include "strx/CompressManager.h"

// Opens the input with one fixed password, either as a compressed and encrypted record (even
// selector) or as the text of an encrypted path (odd). The key cache is static, so it serves every
// input of the process. The seeds are made with the same password and matching selectors, which
// lets them get past decryption; change the password in one place and it must change in all.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static reliq::CPasswordKeyCache cache(basq::TCryptBuffer<char>::fromString("fuzz password"));
  const unsigned which = strxfuzz::selector(data, size);
  if (which % 2 == 0) {
    // Tested before anything is decrypted, as the iteration count comes from the input and a huge
    // one would use up the run on key derivation.
    if (!strxfuzz::envelopeHasFewIterations(data, size)) return 0;
    strxfuzz::tolerate([&] {
      basq::P<basq::CBufferStream> s = strxfuzz::streamOf(data, size);
      basq::CDataInStream in(s.get());
      basq::TBuffer<unsigned char> compressed, plain;
      strx::decompressDecrypt(in, cache, compressed, plain);
    });
  } else {
    strxfuzz::tolerate([&] {
      strx::decryptPathString(basq::String::fromUTF8(std::string_view(reinterpret_cast<const char*>(data), size)),
                              cache);
    });
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  int n = 0;
  // Three ciphers by three compressors give nine seeds, numbered with the compressor changing
  // fastest: "ours-0" is aes256cbc with zlib, "ours-3" bfcbc with zlib, "ours-8" null with null.
  for (const char* cipher : {"aes256cbc", "bfcbc", "null"})
    for (const char* compress : {"zlib", "lzma_quick", "null"}) {
      strx::CBackupParams params;
      params.setCipher(reliq::CCipherManager::get().getCipher(cipher).get());
      params.setCompress(strx::CCompressManager::get()->getCompress(compress).get());
      params.setEncryptPassword(basq::TCryptBuffer<char>::fromString("fuzz password"));
      // Kept low because the harness drops envelopes that ask for many iterations.
      params.setEncryptKeyIterations(50);
      std::string text;
      for (int i = 0; i < 20; ++i) text += "stored record line " + std::to_string(i) + "\n";
      basq::TBuffer<unsigned char> plain(reinterpret_cast<const unsigned char*>(text.data()), text.size()), c, e;
      basq::CBufferStream out;
      basq::CDataOutStream data(out);
      strx::compressEncrypt(data, &params, plain, c, e);
      strxfuzz::putSeed(put, "ours-" + std::to_string(n++), 0, out.getBuffer().getData(), out.getBuffer().getUsed());
    }
  reliq::CPasswordKeyCache cache(basq::TCryptBuffer<char>::fromString("fuzz password"));
  const std::string path =
      strx::encryptPath(reliq::CCipherManager::get().getCipher("aes256cbc").get(), &cache,
                        strx::CBackupPath(basq::String("C:\\Users\\a\\Documents\\report.txt")))
          .toUTF8();
  strxfuzz::putSeed(put, "ours-path", 1, path.data(), path.size());
}
