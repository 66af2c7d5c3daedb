/*
 * Checks the envelope that compressEncrypt writes and decompressDecrypt reads, the encryption of
 * path strings, and a few byte helpers. An envelope holds a version byte, cipher and compressor
 * IDs, salt, iteration count, plain length, the sealed session key and the payload, the last two
 * each after their own length. The helpers envelope and open do one write and one read in memory,
 * and many tests alter bytes at fixed offsets in between. Those offsets depend on the field order,
 * so a change of layout breaks them. One test runs python3 and openssl as a second decoder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <typeinfo>

#include "basq/Error.h"
#include "basq/StreamAdapters.h"
#include "reliq/Base64.h"
#include "reliq/CipherManager.h"
#include "reliq/Ciphers.h"
#include "strx/CompressEncrypt.h"
#include "strx/CompressManager.h"
#include "strx/EngineErrors.h"
#include "strxtest/TempDir.h"

using basq::String;
using basq::TBuffer;
using basq::TCryptBuffer;
using strx::CBackupParams;

namespace {

TBuffer<unsigned char> bytesOf(const std::string& s) {
  return TBuffer<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

std::string textOf(const TBuffer<unsigned char>& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getUsed());
}

// The two work buffers are scratch space for compressEncrypt. The result is returned by value, so
// it outlives the local stream.
TBuffer<unsigned char> envelope(const CBackupParams& params, const TBuffer<unsigned char>& plain) {
  basq::CBufferStream stream;
  basq::CDataOutStream out(stream);
  TBuffer<unsigned char> work1, work2;
  strx::compressEncrypt(out, &params, plain, work1, work2);
  return stream.getBuffer();
}

// stored is taken by value because the stream works on it by pointer and must not touch the
// caller's bytes. The key cache is new on each call, so a read relies on the password and the
// envelope alone, never on a key left over from writing.
TBuffer<unsigned char> open(TBuffer<unsigned char> stored, const char* pw, strx::CipherID* id = nullptr) {
  basq::CBufferStream stream(&stored);
  basq::CDataInStream in(stream);
  reliq::CPasswordKeyCache cache(TCryptBuffer<char>::fromString(pw));
  TBuffer<unsigned char> work, plain;
  strx::decompressDecrypt(in, cache, work, plain, id);
  return plain;
}

basq::P<reliq::ICipher> makeCipher(const char* id) {
  return reliq::CCipherManager::get().getCipher(id);
}

// The tuple holds the cipher ID first, then the compressor ID.
class EnvelopeRoundTrip : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(EnvelopeRoundTrip, ReadsBackWhatWasWritten) {
  auto [cipher, compress] = GetParam();
  CBackupParams params;
  params.setCipher(makeCipher(cipher).get());
  params.setCompress(strx::CCompressManager::get()->getCompress(compress).get());
  params.setEncryptPassword(TCryptBuffer<char>::fromString("backup password"));
  // A low count keeps the run short: there are 30 combinations, and each opens three envelopes
  // with a fresh key cache.
  params.setEncryptKeyIterations(50);
  std::string text;
  for (int i = 0; i < 500; ++i) text += "line " + std::to_string(i % 37) + " of a stored record\n";
  // Empty input, a single byte and a longer repetitive text cover the lengths at which padding and
  // compressors behave differently.
  for (const std::string& plain : {std::string(), std::string("x"), text}) {
    strx::CipherID id = strx::cipherNull;
    TBuffer<unsigned char> stored = envelope(params, bytesOf(plain));
    // The first three bytes are plain and unencrypted, since a reader needs the version and both
    // IDs before it can decrypt anything.
    EXPECT_EQ(stored[0], 1);
    EXPECT_EQ(stored[1], strx::cipherIDToInt(cipher));
    EXPECT_EQ(stored[2], strx::compressIDToInt(compress));
    EXPECT_EQ(textOf(open(stored, "backup password", &id)), plain);
    EXPECT_EQ(id, strx::cipherIDToInt(cipher));
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllCiphersAndCompressors, EnvelopeRoundTrip,
    ::testing::Combine(::testing::Values("aes256cbc", "aes128cbc", "bfcbc", "cast128cbc", "null", "aes256ctr"),
                       ::testing::Values("zlib", "lzma_normal", "lzma_quick", "lzma_best", "null")));

TEST(Envelope, UnknownVersionIsRefusedAndWrongPasswordFails) {
  CBackupParams params;
  params.setEncryptPassword(TCryptBuffer<char>::fromString("pw"));
  TBuffer<unsigned char> stored = envelope(params, bytesOf("some bytes"));
  // The error type is left open, because bad key bytes may first be noticed at different steps of
  // the read.
  EXPECT_ANY_THROW(open(stored, "other password"));
  stored[0] = 2;
  try {
    open(stored, "pw");
    FAIL() << "version 2 was read";
  } catch (const strx::CStreamFormatError& e) {
    EXPECT_EQ(e.getMessage(), String("Internal error: unknown compressEncrypt version."));
    EXPECT_EQ(e.getCode(), 1);
  }
}

TEST(Envelope, ShortAndSizeMismatchedDataFails) {
  CBackupParams params;
  params.setEncryptPassword(TCryptBuffer<char>::fromString("pw"));
  // Without a cipher there is no padding to fail on, so the errors below come from the length
  // checks themselves.
  params.setCipher(makeCipher("null").get());
  TBuffer<unsigned char> stored = envelope(params, bytesOf("twelve bytes"));
  // The stored payload length still counts the missing byte, so the read runs past the end.
  TBuffer<unsigned char> shortened(stored.getData(), stored.getUsed() - 1);
  EXPECT_THROW(open(shortened, "pw"), basq::CIOError);
  stored[15] = 13;  // plain length, little-endian, after 3 + 8 + 4 bytes
  try {
    open(stored, "pw");
    FAIL() << "a wrong plain length passed";
  } catch (const basq::CError& e) {
    EXPECT_NE(e.getMessage().toUTF8().find("(expected: 13, actual: 12)"), std::string::npos) << e.getMessage().toUTF8();
  }
}

// Stored fields that drive work: a count of key iterations beyond the
// bound is refused before any key is derived, and a claimed plain length
// far beyond what the payload inflates to is refused without allocating it.
TEST(Envelope, HostileIterationCountsAreRefusedBeforeDeriving) {
  CBackupParams params;
  params.setEncryptPassword(TCryptBuffer<char>::fromString("pw"));
  // The envelope is written with a valid count, which is then overwritten in a copy for each case.
  params.setEncryptKeyIterations(50);
  const TBuffer<unsigned char> stored = envelope(params, bytesOf("some bytes"));
  // 2,000,000 costs some seconds a record: a storage could stall a reader
  // with one salt per record.
  for (int64_t count : {int64_t(0), int64_t(-1), int64_t(reliq::kMaxStoredKeyIterations) + 1, int64_t(2'000'000),
                        int64_t(INT32_MAX)}) {
    SCOPED_TRACE(count);
    TBuffer<unsigned char> changed = stored;
    // The cast keeps the bit pattern, so -1 is stored as four bytes of 0xFF and reads back as -1
    // in a signed 32-bit field.
    const uint32_t v = static_cast<uint32_t>(count);
    // The count starts at 11, after 3 ID bytes and 8 salt bytes, lowest byte first: 2,000,000 is
    // 0x1E8480 and is stored as 80 84 1E 00.
    for (int i = 0; i < 4; ++i) changed[11 + i] = static_cast<unsigned char>(v >> (8 * i));
    try {
      open(changed, "pw");
      FAIL() << "the count was used";
    } catch (const strx::CStreamFormatError& e) {
      EXPECT_NE(e.getMessage().toUTF8().find("Invalid key iteration count"), std::string::npos);
    }
  }
  // The writer keeps the same bound as the reader, so it cannot produce an envelope that could not
  // be opened again. The setter accepts the value; the refusal comes when the envelope is written.
  params.setEncryptKeyIterations(reliq::kMaxStoredKeyIterations + 1);
  EXPECT_THROW(envelope(params, bytesOf("x")), basq::CInvalidArgError);
}

TEST(Envelope, ClaimedPlainLengthIsNotAllocatedBeforeTheDataBearsItOut) {
  for (const char* compress : {"zlib", "lzma_quick", "null"}) {
    SCOPED_TRACE(compress);
    CBackupParams params;
    params.setEncryptPassword(TCryptBuffer<char>::fromString("pw"));
    params.setEncryptKeyIterations(50);
    params.setCompress(strx::CCompressManager::get()->getCompress(compress).get());
    TBuffer<unsigned char> stored = envelope(params, bytesOf("twelve bytes"));
    // Both claims are positive as signed 32-bit numbers, so a plain sign check does not catch
    // them.
    for (uint32_t claim : {uint32_t(INT32_MAX), uint32_t(1) << 30}) {
      for (int i = 0; i < 4; ++i) stored[15 + i] = static_cast<unsigned char>(claim >> (8 * i));
      basq::CBufferStream stream(&stored);
      basq::CDataInStream in(stream);
      // The read is spelled out here instead of calling open, because the plain buffer must still
      // be at hand after the throw.
      reliq::CPasswordKeyCache cache(TCryptBuffer<char>::fromString("pw"));
      TBuffer<unsigned char> work, plain;
      EXPECT_THROW(strx::decompressDecrypt(in, cache, work, plain), basq::CError);
      // One MiB is ample for the 12 real bytes and far below the smaller claim of 1 GiB, so a
      // buffer sized from the claim would show.
      EXPECT_LT(plain.getAllocated(), size_t(1) << 20);
    }
  }
  // A large record that really inflates to its claim still reads.
  CBackupParams params;
  params.setEncryptPassword(TCryptBuffer<char>::fromString("pw"));
  params.setEncryptKeyIterations(50);
  // 8 MiB lies above the 1 MiB limit checked before, so a reader that grows its buffer step by
  // step must still get all the way.
  const TBuffer<unsigned char> zeros(size_t(8) << 20);
  EXPECT_EQ(open(envelope(params, zeros), "pw").getUsed(), zeros.getUsed());
}

// Bytes in memory are decrypted where they lie; any other stream is read
// into a buffer first. Both ways give the same bytes, leave the stream
// behind the envelope, and refuse a cut or damaged one with the same error.
TEST(Envelope, ReadFromMemoryAndThroughAStreamAlike) {
  CBackupParams params;
  params.setEncryptPassword(TCryptBuffer<char>::fromString("pw"));
  params.setEncryptKeyIterations(50);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "record " + std::to_string(i % 13) + "\n";
  const TBuffer<unsigned char> stored = envelope(params, bytesOf(text));
  // The session key's length is at 19; the payload's follows the key.
  const size_t payloadLengthAt = 23 + (stored[19] | stored[20] << 8);
  // The default cipher seals its 32-byte session key into 48 bytes, one full padding block
  // included, so the payload length sits at 23 + 48 = 71 and the payload itself at 75.
  struct Case {
    const char* name;
    size_t cut;  // bytes taken off the end
    long flip;   // byte XORed with 0x40, or -1
  };
  // The session key cut leaves 30 bytes: the 23 before the key and 7 of the key. The first payload
  // byte belongs to the IV, and in CBC mode a flipped IV bit flips the same bit of the first plain
  // byte, here in the zlib header. Damage to the last byte garbles the final block with its
  // padding. The flip at offset 2 of the length adds 0x400000, about 4 MiB more than there is.
  const Case cases[] = {
      {"whole", 0, -1},
      {"last byte cut", 1, -1},
      {"payload half cut", (stored.getUsed() - payloadLengthAt - 4) / 2, -1},
      {"cut in the session key", stored.getUsed() - 30, -1},
      {"last payload byte damaged", 0, static_cast<long>(stored.getUsed() - 1)},
      {"first payload byte damaged", 0, static_cast<long>(payloadLengthAt + 4)},
      {"payload length beyond the data", 0, static_cast<long>(payloadLengthAt + 2)},
  };
  // Packs the result into one string, either the plain text or the error's type and message, so
  // that one comparison covers both. end is written only after a successful read and keeps the
  // caller's -1 otherwise.
  auto outcome = [](basq::IInStream& stream, int64_t& end) -> std::string {
    basq::CDataInStream in(stream);
    reliq::CPasswordKeyCache cache(TCryptBuffer<char>::fromString("pw"));
    TBuffer<unsigned char> work, plain;
    try {
      strx::decompressDecrypt(in, cache, work, plain);
    } catch (const basq::CError& e) {
      return std::string(typeid(e).name()) + ": " + e.getMessage().toUTF8();
    }
    end = stream.getPosition();
    return "read: " + textOf(plain);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TBuffer<unsigned char> changed(stored.getData(), stored.getUsed() - c.cut);
    if (c.flip >= 0) changed[static_cast<size_t>(c.flip)] ^= 0x40;
    // Room before and after, as in a part file.
    TBuffer<unsigned char> framed = bytesOf("head");
    framed.append(changed.getData(), changed.getUsed());
    // No tail follows a cut envelope, or its bytes would stand in for the missing ones: with the
    // last byte cut, the t would be read as payload and the data would not be short.
    if (c.cut == 0) framed.append(reinterpret_cast<const unsigned char*>("tail"), 4);
    int64_t endInMemory = -1, endThroughStream = -1;
    basq::CBufferStream memory(&framed);
    memory.seek(4);
    const std::string inMemory = outcome(memory, endInMemory);
    basq::P<basq::CBufferStream> source(new basq::CBufferStream(&framed));
    // The window begins behind the head and counts positions from 0, while the memory stream
    // counts from the start of the frame. That is why the two expected end positions differ by 4.
    basq::CPartialInStream window(source.get(), 4, static_cast<int64_t>(framed.getUsed()) - 4);
    const std::string throughStream = outcome(window, endThroughStream);
    EXPECT_EQ(inMemory, throughStream);
    if (c.cut == 0 && c.flip < 0) {
      EXPECT_EQ(inMemory, "read: " + text);
      EXPECT_EQ(endInMemory, static_cast<int64_t>(4 + stored.getUsed()));
      EXPECT_EQ(endThroughStream, static_cast<int64_t>(stored.getUsed()));
    } else {
      // Searching backwards from index 0 can only match at the start, so this asks whether the
      // outcome begins with "read: ".
      EXPECT_NE(inMemory.rfind("read: ", 0), 0u) << inMemory;
    }
  }
}

// An envelope written here is read by a decoder of its own: Python's PBKDF2
// and zlib, and openssl enc for AES-256-CBC.
TEST(Envelope, IndependentDecoderReadsIt) {
  strxtest::TempDir folder;
  const std::string dir = folder.str();
  CBackupParams params;
  params.setEncryptPassword(TCryptBuffer<char>::fromString("Tr0ub4dor&3"));
  params.setEncryptKeyIterations(1000);
  std::string plain;
  for (int i = 0; i < 300; ++i) plain += "independent check " + std::to_string(i) + "\n";
  TBuffer<unsigned char> stored = envelope(params, bytesOf(plain));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before Python opens it. The script below is written the same way.
  std::ofstream(dir + "/envelope", std::ios::binary).write(reinterpret_cast<const char*>(stored.getData()),
                                                             static_cast<std::streamsize>(stored.getUsed()));
  // The < in the format turns off alignment, so the header is 3 + 8 + 4 + 4 = 19 bytes and parsing
  // goes on at 19. The salt enters PBKDF2 as its 8 little-endian bytes. The session key is sealed
  // under an all-zero IV, whereas the payload brings its own IV in its first 16 bytes. The leading
  // assert expects the IDs of the default cipher and compressor.
  std::ofstream(dir + "/decode.py") << R"PY(
import hashlib, struct, subprocess, sys, zlib
data = open(sys.argv[1], 'rb').read()
version, cipher, compressor, salt, iterations, plain_len = struct.unpack_from('<BBBQii', data, 0)
assert (version, cipher, compressor) == (1, 1, 1), (version, cipher, compressor)
pos = 19
n, = struct.unpack_from('<i', data, pos); pos += 4
sealed_key = data[pos:pos + n]; pos += n
m, = struct.unpack_from('<i', data, pos); pos += 4
payload = data[pos:pos + m]
key = hashlib.pbkdf2_hmac('sha256', sys.argv[2].encode(), struct.pack('<Q', salt), iterations, 32)
def aes(k, iv, blob):
    return subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', k.hex(), '-iv', iv.hex()],
                          input=blob, stdout=subprocess.PIPE, check=True).stdout
session = aes(key, bytes(16), sealed_key)
plain = zlib.decompress(aes(session, payload[:16], payload[16:]))
assert len(plain) == plain_len
sys.stdout.buffer.write(plain)
)PY";
  // The single quotes keep the shell from taking the & in the password as an operator.
  std::string command = "python3 " + dir + "/decode.py " + dir + "/envelope 'Tr0ub4dor&3' > " + dir + "/plain";
  // A failed assert, a decompression error or an openssl failure raised by check=True ends Python
  // with a non-zero status.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::stringstream decoded;
  decoded << std::ifstream(dir + "/plain", std::ios::binary).rdbuf();
  EXPECT_EQ(decoded.str(), plain);
}

strx::CBackupPath path(const char* text) { return strx::CBackupPath(String(text)); }

TEST(PathEncryption, StableReversibleAndSafeInNames) {
  reliq::CPasswordKeyCache cache(TCryptBuffer<char>::fromString("pw"));
  basq::P<reliq::ICipher> cipher = makeCipher("aes256cbc");
  // Three bytes are taken off for the leading /C/, so the full paths are exactly 100 and 101 bytes
  // long.
  std::string hundred(100 - 3, 'a'), hundredOne(101 - 3, 'b');
  for (std::string text : {std::string("/C/Users/ann/Documents"), std::string("/C/") + hundred,
                           std::string("/C/") + hundredOne, std::string("/C/caf\xc3\xa9"), std::string("")}) {
    String a = strx::encryptPath(cipher.get(), &cache, path(text.c_str()));
    // Encrypting the same path twice must give the same string, so nothing random may enter.
    String b = strx::encryptPath(cipher.get(), &cache, path(text.c_str()));
    EXPECT_EQ(a, b);
    // Standard base64 uses the slash and its URL form the hyphen; the encoding here must contain
    // neither.
    EXPECT_EQ(a.toUTF8().find_first_of("-/"), std::string::npos) << a.toUTF8();
    EXPECT_EQ(strx::decryptPathString(a, cache).toUTF8(), text);
    EXPECT_EQ(strx::decryptPath(a, cache).getPath().toUTF8(), text);
  }
  // Padding to whole hundreds: 100 bytes stay 100, 101 become 200 (plus
  // the ID byte and the cipher's own padding block).
  TBuffer<unsigned char> raw;
  // The cipher always adds padding, so 100 bytes grow to the next multiple of 16, 112, and 200
  // grow to 208. With the ID byte that makes 113 and 209, which leaves no room for a stored salt
  // or IV.
  reliq::base64Decode(strx::encryptPath(cipher.get(), &cache, path(("/C/" + hundred).c_str())), raw);
  EXPECT_EQ(raw.getUsed(), 1u + 112u);
  reliq::base64Decode(strx::encryptPath(cipher.get(), &cache, path(("/C/" + hundredOne).c_str())), raw);
  EXPECT_EQ(raw.getUsed(), 1u + 208u);
}

TEST(PathEncryption, ParamsFormAndFailures) {
  CBackupParams params;
  params.setEncryptPassword(TCryptBuffer<char>::fromString("pw"));
  String encrypted = strx::encryptPath(&params, path("/C/data"));
  basq::P<reliq::ICipher> used;
  // This cache knows only the password. The random salt that params drew for its envelopes
  // therefore cannot be part of the key for paths, or the string could not be read here.
  reliq::CPasswordKeyCache right(TCryptBuffer<char>::fromString("pw"));
  // The optional last argument receives the cipher that was named by the string's ID byte.
  EXPECT_EQ(strx::decryptPathString(encrypted, right, &used), String("/C/data"));
  EXPECT_EQ(used->getID(), String("aes256cbc"));
  // A wrong password fails inside the cipher (bad padding) and passes on.
  reliq::CPasswordKeyCache wrong(TCryptBuffer<char>::fromString("not pw"));
  EXPECT_THROW(strx::decryptPathString(encrypted, wrong), basq::CError);
  try {
    // An empty string lacks even the ID byte. It is not the encrypted form of an empty path, which
    // decrypts without error in the test above.
    strx::decryptPathString(String(), right);
    FAIL();
  } catch (const basq::CError& e) {
    EXPECT_EQ(e.getMessage(), String("Invalid encrypted path"));
  }
  basq::P<reliq::ICipher> ctr = makeCipher("aes256ctr");
  // Path encryption is repeatable, and counter mode with a repeated key and counter would give
  // different paths the same key stream. The function refuses it itself, as setIDCipher does,
  // since a cipher can be passed here directly.
  EXPECT_THROW(strx::encryptPath(ctr.get(), &right, path("/C/data")), basq::CInvalidArgError);
}

TEST(ByteHelpers, CryptBuffersAndZeroTest) {
  String abc("abc");
  TCryptBuffer<char> b = strx::getUTF8CryptBufferFromStringThenDestroyString(abc);
  ASSERT_EQ(b.getUsed(), 3u);
  EXPECT_EQ(std::string(b.getData(), 3), "abc");
  // The source string is overwritten with spaces and keeps its length; it is not emptied.
  EXPECT_EQ(abc, String("   "));
  String keep("\xc3\xa9");
  // One accented letter takes two bytes in UTF-8, so the count is in bytes and includes no
  // terminator. This variant leaves its source as it was.
  EXPECT_EQ(strx::getUTF8CryptBufferFromString(keep).getUsed(), 2u);
  EXPECT_EQ(keep, String("\xc3\xa9"));

  unsigned char bytes[16] = {};
  EXPECT_TRUE(strx::isDataZero(bytes + 1, 7));  // not aligned
  EXPECT_TRUE(strx::isDataZero(bytes, 0));
  // A zero or negative count describes no bytes and counts as zero data.
  EXPECT_TRUE(strx::isDataZero(bytes, -3));
  // Index 7 is the last byte of the run of 7 that starts at 1, and the first one past the run of
  // 6, so both ends of the range are pinned.
  bytes[7] = 1;
  EXPECT_FALSE(strx::isDataZero(bytes + 1, 7));
  EXPECT_TRUE(strx::isDataZero(bytes + 1, 6));
  bytes[7] = 0;
  bytes[2] = 4;
  // The byte at index 2 lies inside the run from 1 to 13, so looking only at the two ends would
  // miss it.
  EXPECT_FALSE(strx::isDataZero(bytes + 1, 13));
}

}  // namespace
