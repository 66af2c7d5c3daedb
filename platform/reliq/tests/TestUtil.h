#pragma once

#include <string>
#include <vector>

#include "basq/Buffer.h"
#include "strxtest/RunTool.h"

namespace reliqtest {

using Bytes = std::vector<unsigned char>;

inline std::string hex(const unsigned char* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kDigits[p[i] >> 4], s += kDigits[p[i] & 15];
  return s;
}
inline std::string hex(const Bytes& b) { return hex(b.data(), b.size()); }
template <class T, bool W>
std::string hex(const basq::TBufferImpl<T, W>& b) {
  return hex(b.getData(), b.getUsed());
}

inline Bytes toBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The first whitespace-separated word a tool printed that looks like hex.
inline std::string lastHexWord(const std::string& out) {
  std::string word, best;
  for (char c : out + " ") {
    if (c == ' ' || c == '\n' || c == '\t' || c == '=') {
      if (!word.empty() && word.find_first_not_of("0123456789abcdef") == std::string::npos) best = word;
      word.clear();
    } else {
      word += c;
    }
  }
  return best;
}

// `openssl` with the legacy provider loaded as well, for MD4, Blowfish, CAST.
inline std::string openssl(const std::string& args, bool legacy = false) {
  return "openssl " + args + (legacy ? " -provider legacy -provider default" : "");
}

}  // namespace reliqtest
