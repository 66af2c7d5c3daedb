#pragma once
// The cipher interface. A cipher object holds no per-call state: every call
// uses a context of its own, so one object serves any number of threads.
//
// Two pairs of operations:
// - encrypt/decrypt: whole messages with padding. With an IV given, plain
//   CBC (or CTR) under it; with a null IV a fresh random IV is made and
//   written in front of the ciphertext, and decrypt takes it from there.
// - encryptBlocks/decryptBlocks: block by block without padding, for data
//   that must keep its size. n bytes encrypt to n rounded up to whole blocks
//   (a short last block is zero-filled); decryption gives back as many bytes
//   as it is given, which must be whole blocks. An IV is required.
// With `append` the result goes after what `out` already holds; otherwise it
// replaces it. Keys must be exactly getKeyLength() bytes.

#include <cstddef>

#include "basq/Base.h"
#include "basq/Buffer.h"
#include "basq/String.h"

namespace reliq {

class ICipher : public virtual basq::IBase {
 public:
  using Key = basq::TCryptBuffer<unsigned char>;
  using Bytes = basq::TBuffer<unsigned char>;
  using CryptBytes = basq::TCryptBuffer<unsigned char>;

  // The identifier text, e.g. "aes256cbc".
  virtual basq::String getID() const = 0;
  virtual int getKeyLength() const = 0;
  virtual int getIVLength() const = 0;
  virtual int getBlockSize() const = 0;

  void encrypt(const Key& key, const void* in, int n, Bytes& out, bool append, const unsigned char* iv) const {
    run(Op::encrypt, key, in, n, out, append, iv);
  }
  void encrypt(const Key& key, const void* in, int n, CryptBytes& out, bool append, const unsigned char* iv) const {
    run(Op::encrypt, key, in, n, out, append, iv);
  }
  void decrypt(const Key& key, const void* in, int n, Bytes& out, bool append, const unsigned char* iv) const {
    run(Op::decrypt, key, in, n, out, append, iv);
  }
  void decrypt(const Key& key, const void* in, int n, CryptBytes& out, bool append, const unsigned char* iv) const {
    run(Op::decrypt, key, in, n, out, append, iv);
  }
  void encryptBlocks(const Key& key, const void* in, int n, Bytes& out, bool append, const unsigned char* iv) const {
    run(Op::encryptBlocks, key, in, n, out, append, iv);
  }
  void encryptBlocks(const Key& key, const void* in, int n, CryptBytes& out, bool append,
                     const unsigned char* iv) const {
    run(Op::encryptBlocks, key, in, n, out, append, iv);
  }
  void decryptBlocks(const Key& key, const void* in, int n, Bytes& out, bool append, const unsigned char* iv) const {
    run(Op::decryptBlocks, key, in, n, out, append, iv);
  }
  void decryptBlocks(const Key& key, const void* in, int n, CryptBytes& out, bool append,
                     const unsigned char* iv) const {
    run(Op::decryptBlocks, key, in, n, out, append, iv);
  }

 protected:
  enum class Op { encrypt, decrypt, encryptBlocks, decryptBlocks };
  // The most bytes `transform` may write for n input bytes.
  virtual size_t getOutputBound(Op op, size_t n) const = 0;
  // Writes the result to out (room for getOutputBound bytes); returns its length.
  virtual size_t transform(Op op, const Key& key, const unsigned char* in, size_t n, unsigned char* out,
                           const unsigned char* iv) const = 0;

 private:
  template <class Buf>
  void run(Op op, const Key& key, const void* in, int n, Buf& out, bool append, const unsigned char* iv) const;
};

template <class Buf>
void ICipher::run(Op op, const Key& key, const void* in, int n, Buf& out, bool append, const unsigned char* iv) const {
  if (n < 0) n = 0;
  const auto* src = static_cast<const unsigned char*>(in);
  // Input that lives inside the output buffer would move when it grows.
  CryptBytes copy;
  if (src && out.getData() && src + n > out.getData() && src < out.getData() + out.getAllocated()) {
    copy.assign(src, static_cast<size_t>(n));
    src = copy.getData();
  }
  const size_t base = append ? out.getUsed() : 0;
  // Not zeroed first: transform writes what it returns and the rest is cut,
  // so a part's output is not written twice.
  out.setUsedForOverwrite(base + getOutputBound(op, static_cast<size_t>(n)));
  size_t written = 0;
  try {
    written = transform(op, key, src, static_cast<size_t>(n), out.getData() + base, iv);
  } catch (...) {
    out.setUsed(base);
    throw;
  }
  out.setUsed(base + written);
}

}  // namespace reliq
