#pragma once
// The compress-and-encrypt envelope in which stored records and plan copies
// are kept, the encryption of backup paths into storage names, and small
// byte helpers for secrets.
//
// Envelope: uint8 version 1, uint8 cipher ID, uint8 compressor ID, uint64
// key salt, int32 key iterations, int32 plain length, int32 n + n bytes of
// the session key encrypted under the password key (zero IV), int32 m + m
// bytes of payload (compressed, then encrypted under the session key).
// Readers refuse key iterations outside 1..reliq::kMaxStoredKeyIterations,
// and take the plain length as a claim the payload must bear out.

#include <cstdint>

#include "basq/Buffer.h"
#include "basq/Stream.h"
#include "basq/String.h"
#include "reliq/Cipher.h"
#include "reliq/PasswordKeyCache.h"
#include "strx/BackupParams.h"
#include "strx/BackupPath.h"
#include "strx/EngineEnums.h"

namespace strx {

void compressEncrypt(basq::CDataOutStream& out, const CBackupParams* params, const basq::TBuffer<unsigned char>& plain,
                     basq::TBuffer<unsigned char>& compressed, basq::TBuffer<unsigned char>& encrypted);

// The envelope of plain as bytes of their own; with releasePlain, plain is
// freed as soon as it is compressed. Any thread may call it while no one
// changes the parameters, once their key material is fresh
// (CBackupParams::refreshCryptStuff). With head, the envelope follows a
// copy of it in the same bytes (a stored file's head, so the file is not
// copied together afterwards).
void sealEnvelope(const CBackupParams* params, basq::TBuffer<unsigned char>& plain,
                  basq::TBuffer<unsigned char>& envelope, bool releasePlain,
                  const basq::TBuffer<unsigned char>* head = nullptr);

// On return `plain` holds exactly the stored plain bytes and `compressed`
// the decrypted compressed ones. An envelope that claims more plain bytes
// than maxPlainBytes is refused before anything is decrypted.
void decompressDecrypt(basq::CDataInStream& in, reliq::CPasswordKeyCache& keyCache,
                       basq::TBuffer<unsigned char>& compressed, basq::TBuffer<unsigned char>& plain,
                       CipherID* cipherID = nullptr, int64_t maxPlainBytes = INT32_MAX);

// The same path and password always give the same text; the text never
// holds "-" or "/".
basq::String encryptPath(reliq::ICipher* cipher, reliq::CPasswordKeyCache* keyCache, const CBackupPath& path);
basq::String encryptPath(const CBackupParams* params, const CBackupPath& path);
basq::String decryptPathString(const basq::String& encrypted, reliq::CPasswordKeyCache& keyCache,
                               basq::P<reliq::ICipher>* cipher = nullptr);
CBackupPath decryptPath(const basq::String& encrypted, reliq::CPasswordKeyCache& keyCache);

basq::TCryptBuffer<char> getUTF8CryptBufferFromString(const basq::String& text);
// Overwrites every character of text with a space.
basq::TCryptBuffer<char> getUTF8CryptBufferFromStringThenDestroyString(basq::String& text);

bool isDataZero(const void* data, int32_t count);

}  // namespace strx
