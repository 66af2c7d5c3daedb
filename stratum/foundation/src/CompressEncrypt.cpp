#include "strx/CompressEncrypt.h"

#include <cstring>
#include <string>

#include "basq/Error.h"
#include "reliq/Base64.h"
#include "deflatekit/StoredStream.h"
#include "reliq/CipherManager.h"
#include "strx/CompressManager.h"
#include "strx/EngineErrors.h"
#include "strx/IncompressibleProbe.h"

namespace strx {

using basq::String;
using basq::TBuffer;
using basq::TCryptBuffer;

namespace {

constexpr uint8_t kEnvelopeVersion = 1;
// The cipher's output replaces what the buffer held or follows it; without
// an IV of ours it makes a fresh one and writes it in front of the data.
constexpr bool kReplaceOutput = false, kAppendOutput = true;
constexpr const unsigned char* kFreshIV = nullptr;
// Paths are encrypted with salt 0 and 2000 iterations and padded to a multiple of 100 bytes:
// stored paths depend on them, so they never change.
constexpr uint64_t kPathKeySalt = 0;
constexpr int kPathKeyIterations = 2000;
constexpr size_t kPathPadding = 100;

String decimal(int64_t v) { return String(std::to_string(v)); }

void checkLength(int64_t n, const char* what) {
  if (n < 0) throw CStreamFormatError(String("Negative ") + what + " in compressEncrypt data.", CStreamFormatError::invalidContent);
}

void checkIterations(int32_t iterations) {
  if (iterations < 1 || iterations > reliq::kMaxStoredKeyIterations)
    throw CStreamFormatError("Invalid key iteration count in compressEncrypt data: " + decimal(iterations) +
                                 " (allowed: 1 to " + decimal(reliq::kMaxStoredKeyIterations) + ").",
                             CStreamFormatError::invalidContent);
}

}  // namespace

namespace {

// Fields 1 to 8 of the envelope, up to the payload's length.
void writeEnvelopeHead(basq::CDataOutStream& out, const CBackupParams* params, const reliq::ICipher& cipher,
                       const ICompress& compress, const TBuffer<unsigned char>& plain) {
  out.writeUInt8(kEnvelopeVersion);
  out.writeUInt8(static_cast<uint8_t>(cipherIDToInt(cipher.getID())));
  out.writeUInt8(static_cast<uint8_t>(compressIDToInt(compress.getID())));
  out.writeUInt64(params->getEncryptKeySalt());
  const int32_t iterations = params->getEncryptKeyIterations();
  // A count the reader refuses would make the record unreadable.
  if (iterations < 1 || iterations > reliq::kMaxStoredKeyIterations)
    throw basq::CInvalidArgError("strx::compressEncrypt", "key iteration count out of range: " + decimal(iterations));
  out.writeInt32(iterations);
  out.writeInt32(static_cast<int32_t>(plain.getUsed()));

  const TCryptBuffer<unsigned char>& encryptedSessionKey = params->getEncryptedSessionKey();
  out.writeInt32(static_cast<int32_t>(encryptedSessionKey.getUsed()));
  out.write(encryptedSessionKey.getData(), static_cast<int64_t>(encryptedSessionKey.getUsed()));
}

int compressInto(ICompress& compress, const TBuffer<unsigned char>& plain, TBuffer<unsigned char>& compressed) {
  const int plainLength = static_cast<int>(plain.getUsed());
  // Not zeroed first: the compressor writes what it returns, and pages past
  // that are never touched.
  compressed.setUsedForOverwrite(static_cast<size_t>(compress.getCompressedSizeUpperBound(plainLength)));
  int n = 0;
  // Level 9 stores such bytes too, after searching them in vain at a tenth
  // of the speed; the stream is the one it would write, or shorter.
  if (auto* zlib = dynamic_cast<CZLibCompress*>(&compress); zlib && looksIncompressible(plain.getData(), plainLength))
    n = dfkz::writeStoredZlibStream(zlib->getLevel(), plain.getData(), plainLength, compressed.getData(),
                                    static_cast<int>(compressed.getUsed()));
  if (n == 0)
    n = compress.compressSingleStep(plain.getData(), plainLength, compressed.getData(),
                                    static_cast<int>(compressed.getUsed()));
  compressed.setUsed(static_cast<size_t>(n));
  return n;
}

}  // namespace

void compressEncrypt(basq::CDataOutStream& out, const CBackupParams* params, const TBuffer<unsigned char>& plain,
                     TBuffer<unsigned char>& compressed, TBuffer<unsigned char>& encrypted) {
  basq::P<reliq::ICipher> cipher = params->getCipher();
  basq::P<ICompress> compress = params->getCompress();
  writeEnvelopeHead(out, params, *cipher, *compress, plain);
  const int c = compressInto(*compress, plain, compressed);
  cipher->encrypt(params->getSessionKey(), compressed.getData(), c, encrypted, kReplaceOutput, kFreshIV);
  out.writeInt32(static_cast<int32_t>(encrypted.getUsed()));
  out.write(encrypted.getData(), static_cast<int64_t>(encrypted.getUsed()));
}

void sealEnvelope(const CBackupParams* params, TBuffer<unsigned char>& plain, TBuffer<unsigned char>& envelope,
                  bool releasePlain, const TBuffer<unsigned char>* head) {
  basq::P<reliq::ICipher> cipher = params->getCipher();
  basq::P<ICompress> compress = params->getCompress();
  // Each buffer goes as soon as the next holds its content, and the cipher
  // writes straight after the envelope's head: a piece never holds more than
  // two copies of itself.
  TBuffer<unsigned char> compressed;
  const int c = compressInto(*compress, plain, compressed);
  envelope = TBuffer<unsigned char>();
  if (head) envelope.assign(head->getData(), head->getUsed());
  size_t lengthAt = 0;
  {
    basq::CBufferStream stream(&envelope);
    basq::CDataOutStream out(stream);
    out.seek(static_cast<int64_t>(envelope.getUsed()));
    writeEnvelopeHead(out, params, *cipher, *compress, plain);
    out.flush();
    lengthAt = envelope.getUsed();
    out.writeInt32(0);
    out.flush();
  }
  if (releasePlain) plain = TBuffer<unsigned char>();
  cipher->encrypt(params->getSessionKey(), compressed.getData(), c, envelope, kAppendOutput, kFreshIV);
  compressed = TBuffer<unsigned char>();
  const size_t payload = envelope.getUsed() - lengthAt - 4;
  basq::CBufferStream stream(&envelope);
  basq::CDataOutStream out(stream);
  out.seek(static_cast<int64_t>(lengthAt));
  out.writeInt32(static_cast<int32_t>(payload));
  out.flush();
}

void decompressDecrypt(basq::CDataInStream& in, reliq::CPasswordKeyCache& keyCache, TBuffer<unsigned char>& compressed,
                       TBuffer<unsigned char>& plain, CipherID* cipherID, int64_t maxPlainBytes) {
  uint8_t version = in.readUInt8();
  if (version != kEnvelopeVersion)
    throw CStreamFormatError("Internal error: unknown compressEncrypt version.", CStreamFormatError::unsupportedVersion);
  uint8_t cipherByte = in.readUInt8();
  uint8_t compressByte = in.readUInt8();
  uint64_t salt = in.readUInt64();
  int32_t iterations = in.readInt32();
  checkIterations(iterations);
  int32_t plainLength = in.readInt32();
  checkLength(plainLength, "plain length");
  if (plainLength > maxPlainBytes)
    throw CStreamFormatError("The compressEncrypt data claims " + decimal(plainLength) +
                                 " plain bytes, more than the " + decimal(maxPlainBytes) + " its reader takes.",
                             CStreamFormatError::invalidContent);
  if (cipherID) *cipherID = static_cast<CipherID>(cipherByte);

  basq::P<reliq::ICipher> cipher =
      reliq::CCipherManager::get().getCipher(cipherIDToString(static_cast<CipherID>(cipherByte)));
  basq::P<ICompress> compress =
      CCompressManager::get()->getCompress(compressIDToString(static_cast<CompressID>(compressByte)));

  int32_t n = in.readInt32();
  checkLength(n, "session key length");
  in.requireRemaining(n);
  TCryptBuffer<unsigned char> encryptedSessionKey(static_cast<size_t>(n));
  in.read(encryptedSessionKey.getData(), n);

  auto key = keyCache.getKey(cipher->getKeyLength(), salt, iterations);
  TBuffer<unsigned char> iv(static_cast<size_t>(cipher->getIVLength()));
  TCryptBuffer<unsigned char> sessionKey;
  cipher->decrypt(*key, encryptedSessionKey.getData(), n, sessionKey, false, iv.getData());

  int32_t m = in.readInt32();
  checkLength(m, "payload length");
  in.requireRemaining(m);
  // The decrypt fills all it is given, so it needs no zero fill first; an
  // output already this size is not zeroed by the cipher either.
  compressed.setUsedForOverwrite(static_cast<size_t>(m));
  // Bytes held in memory are decrypted where they lie: a part's payload
  // is megabytes, and a copy of it costs as much as the decrypt.
  if (auto* bytes = dynamic_cast<basq::CBufferStream*>(in.getStream())) {
    const int64_t at = bytes->getPosition();
    cipher->decrypt(sessionKey, bytes->getBuffer().getData() + at, m, compressed, kReplaceOutput, kFreshIV);
    bytes->seek(at + m);
  } else {
    plain.setUsedForOverwrite(static_cast<size_t>(m));
    in.read(plain.getData(), m);
    cipher->decrypt(sessionKey, plain.getData(), m, compressed, kReplaceOutput, kFreshIV);
  }

  // The stored plain length is only a claim: what the payload can decode to
  // bounds it before anything is allocated for it.
  const int64_t limit =
      compress->getDecodedSizeLimit(compressed.getData(), static_cast<int>(compressed.getUsed()));
  if (limit < plainLength)
    throw basq::CError("Decompression error in decompressDecrypt. The data cannot decompress to the expected "
                       "size (expected: " + decimal(plainLength) + ", at most: " + decimal(limit) + ")",
                       String(), -1);
  plain.setUsedForOverwrite(static_cast<size_t>(plainLength));
  int result = compress->decompressSingleStep(compressed.getData(), static_cast<int>(compressed.getUsed()),
                                              plain.getData(), plainLength);
  if (result != plainLength)
    throw basq::CError("Decompression error in decompressDecrypt. Actual decompressed size does not match expected "
                       "decompressed size (expected: " + decimal(plainLength) + ", actual: " + decimal(result) + ")",
                       String(), -1);
}

basq::String encryptPath(reliq::ICipher* cipher, reliq::CPasswordKeyCache* keyCache, const CBackupPath& path) {
  CBackupParams::checkIDCipher(cipher, "strx::encryptPath");
  TCryptBuffer<char> text = getUTF8CryptBufferFromString(path.getPath());
  size_t length = text.getUsed();
  text.setUsed((length + kPathPadding - 1) / kPathPadding * kPathPadding);  // zero-filled

  TBuffer<unsigned char> out;
  out.append(static_cast<unsigned char>(cipherIDToInt(cipher->getID())));
  auto key = keyCache->getKey(cipher->getKeyLength(), kPathKeySalt, kPathKeyIterations);
  TBuffer<unsigned char> iv(static_cast<size_t>(cipher->getIVLength()));
  cipher->encrypt(*key, text.getData(), static_cast<int>(text.getUsed()), out, true, iv.getData());
  return reliq::base64Encode(out.getData(), out.getUsed());
}

basq::String encryptPath(const CBackupParams* params, const CBackupPath& path) {
  params->refreshCryptStuff();
  return encryptPath(params->getIDCipher().get(), params->getEncryptKeyCache().get(), path);
}

basq::String decryptPathString(const basq::String& encrypted, reliq::CPasswordKeyCache& keyCache,
                               basq::P<reliq::ICipher>* cipherOut) {
  TBuffer<unsigned char> bytes;
  reliq::base64Decode(encrypted, bytes);
  if (bytes.isEmpty()) throw basq::CError("Invalid encrypted path", String(), -1);
  basq::P<reliq::ICipher> cipher =
      reliq::CCipherManager::get().getCipher(cipherIDToString(static_cast<CipherID>(bytes[0])));
  if (cipherOut) *cipherOut = cipher;
  auto key = keyCache.getKey(cipher->getKeyLength(), kPathKeySalt, kPathKeyIterations);
  TBuffer<unsigned char> iv(static_cast<size_t>(cipher->getIVLength()));
  TCryptBuffer<unsigned char> text;
  cipher->decrypt(*key, bytes.getData() + 1, static_cast<int>(bytes.getUsed() - 1), text, false, iv.getData());
  size_t length = text.getUsed();
  while (length > 0 && text[length - 1] == 0) --length;
  return String::fromUTF8(std::string_view(reinterpret_cast<const char*>(text.getData()), length));
}

CBackupPath decryptPath(const basq::String& encrypted, reliq::CPasswordKeyCache& keyCache) {
  return CBackupPath(decryptPathString(encrypted, keyCache));
}

namespace {

TCryptBuffer<char> utf8Copy(const basq::String& text, char wipeWith) {
  std::string utf8 = text.toUTF8();
  TCryptBuffer<char> out(utf8.data(), utf8.size());
  std::memset(utf8.data(), wipeWith, utf8.size());
  return out;
}

}  // namespace

basq::TCryptBuffer<char> getUTF8CryptBufferFromString(const basq::String& text) { return utf8Copy(text, 0); }

basq::TCryptBuffer<char> getUTF8CryptBufferFromStringThenDestroyString(basq::String& text) {
  TCryptBuffer<char> out = utf8Copy(text, ' ');
  for (size_t i = 0; i < text.size(); ++i) text[i] = u' ';
  return out;
}

bool isDataZero(const void* data, int32_t count) {
  if (count <= 0) return true;
  const auto* bytes = static_cast<const unsigned char*>(data);
  const int32_t words = count - count % 4;
  for (int32_t i = 0; i < words; i += 4) {
    uint32_t word;
    std::memcpy(&word, bytes + i, sizeof word);  // the bytes need not be aligned
    if (word != 0) return false;
  }
  for (int32_t i = words; i < count; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

}  // namespace strx
