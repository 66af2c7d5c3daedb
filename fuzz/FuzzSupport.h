#pragma once
// What the harnesses share: the fuzz input as a stream, a private temporary
// folder (and machine root) per process, and the rule that a parser may
// refuse an input with an exception but never crash, hang or leak.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "basq/Stream.h"

namespace strxfuzz {

// The input as a seekable stream positioned at its start.
basq::P<basq::CBufferStream> streamOf(const uint8_t* data, size_t size);

// A folder of this process, made once; $WINSIM_ROOT points into it, so
// harnesses that reach the machine stand-in stay apart from each other.
const std::string& privateFolder();

// Empties (or makes) a folder below the private folder; any other path
// aborts the process, so a harness never deletes outside its own files.
void emptyFolder(const std::string& path);

// Writes the input to a file of the private folder and returns its path.
std::string writeInput(const std::string& name, const uint8_t* data, size_t size);

// Runs fn; an exception is the parser refusing the input, which is fine.
template <class F>
void tolerate(F&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
  }
}

// Seeds from our own writers: a harness may define StrxFuzzSeeds, which
// hands each seed to put (a file name and the bytes, selector included).
// The replay driver calls it for "--seeds FOLDER" (fuzz/make-seeds.sh).
using SeedPut = void (*)(const char* name, const void* data, size_t size);

// The selector byte of each seed putSeed has written, by name: the replay
// driver holds committed seeds of those names to it.
std::map<std::string, unsigned char>& writtenSelectors();

inline void putSeed(SeedPut put, const std::string& name, unsigned selector, const void* data, size_t size) {
  writtenSelectors()[name] = static_cast<unsigned char>(selector);
  std::string bytes(1, static_cast<char>(selector));
  bytes.append(static_cast<const char*>(data), size);
  put(name.c_str(), bytes.data(), bytes.size());
}

// Key derivation is bounded by the readers (a unit test shows the bound);
// fuzzing need not spend its time deriving keys, so harnesses skip an
// envelope whose key iteration count (bytes 11..14) is above a small one.
inline bool envelopeHasFewIterations(const uint8_t* data, size_t size) {
  if (size < 15) return true;
  const uint32_t n = uint32_t(data[11]) | uint32_t(data[12]) << 8 | uint32_t(data[13]) << 16 | uint32_t(data[14]) << 24;
  return int32_t(n) <= 64;
}

// Splits the first byte off as a selector.
inline unsigned selector(const uint8_t*& data, size_t& size) {
  if (size == 0) return 0;
  const unsigned s = data[0];
  ++data;
  --size;
  return s;
}

}  // namespace strxfuzz

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) __attribute__((weak));
