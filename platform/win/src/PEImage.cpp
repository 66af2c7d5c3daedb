// PE images: the version resource of a program file, and the stubs through
// which the simulated machine's tools run our host programs.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "WinText.h"
#include "win/FileVersion.h"
#include "win/Ini.h"
#include "win/ProcessApi.h"
#include "win/ServiceControl.h"

namespace win {

namespace {

constexpr char kBuiltinMarker[] = "WINSIM-BUILTIN:";
constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kFixedSignature = 0xFEEF04BDu;

uint16_t rd16(const std::string& b, size_t o) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[o]) | (static_cast<unsigned char>(b[o + 1]) << 8));
}
uint32_t rd32(const std::string& b, size_t o) { return rd16(b, o) | (static_cast<uint32_t>(rd16(b, o + 2)) << 16); }

void put16(std::string& b, size_t o, uint32_t v) {
  b[o] = static_cast<char>(v & 0xFF);
  b[o + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, size_t o, uint32_t v) {
  put16(b, o, v & 0xFFFF);
  put16(b, o + 2, v >> 16);
}
void put64(std::string& b, size_t o, uint64_t v) {
  put32(b, o, static_cast<uint32_t>(v));
  put32(b, o + 4, static_cast<uint32_t>(v >> 32));
}

bool readWhole(const std::string& hostPath, std::string& bytes) {
  std::ifstream in(hostPath, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  bytes = ss.str();
  return true;
}

struct CSection {
  uint32_t virtualAddress, virtualSize, rawPointer, rawSize;
};

// The file offset of an RVA; npos when no section holds it.
size_t fileOffsetOf(const std::vector<CSection>& sections, uint32_t rva) {
  for (const auto& s : sections) {
    // Sums of 32-bit fields taken in 32 bits wrap past 4 GiB.
    const uint32_t size = std::max(s.virtualSize, s.rawSize);
    if (rva >= s.virtualAddress && rva - s.virtualAddress < size)
      return size_t{s.rawPointer} + (rva - s.virtualAddress);
  }
  return std::string::npos;
}

// The bytes of the first version resource; false with the Windows error.
bool findVersionResource(const std::string& b, std::string& block, DWORD& error) {
  error = ERROR_BAD_EXE_FORMAT;
  if (b.size() < 64 || b[0] != 'M' || b[1] != 'Z') return false;
  const size_t pe = rd32(b, 0x3C);
  if (pe + 24 > b.size() || b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return false;
  const size_t sectionCount = rd16(b, pe + 6);
  const size_t optionalSize = rd16(b, pe + 20);
  const size_t opt = pe + 24;
  if (opt + optionalSize > b.size() || optionalSize < 2) return false;
  const uint16_t magic = rd16(b, opt);
  const size_t dirs = magic == 0x20B ? opt + 112 : magic == 0x10B ? opt + 96 : 0;
  if (dirs == 0 || dirs + 3 * 8 > opt + optionalSize) return false;
  const uint32_t rsrcRva = rd32(b, dirs + 2 * 8);
  std::vector<CSection> sections;
  const size_t table = opt + optionalSize;
  if (table + sectionCount * 40 > b.size()) return false;
  for (size_t i = 0; i < sectionCount; ++i) {
    const size_t s = table + i * 40;
    sections.push_back({rd32(b, s + 12), rd32(b, s + 8), rd32(b, s + 20), rd32(b, s + 16)});
  }
  error = ERROR_RESOURCE_TYPE_NOT_FOUND;
  const size_t root = fileOffsetOf(sections, rsrcRva);
  if (rsrcRva == 0 || root == std::string::npos) return false;
  // Type, name, language: the first entry of each level below RT_VERSION.
  auto entryAt = [&](size_t dir, bool matchType, uint32_t& value) {
    if (dir + 16 > b.size()) return false;
    const size_t count = rd16(b, dir + 12) + rd16(b, dir + 14);
    for (size_t i = 0; i < count; ++i) {
      const size_t e = dir + 16 + i * 8;
      if (e + 8 > b.size()) return false;
      const uint32_t id = rd32(b, e);
      if (matchType && id != kRtVersion) continue;
      value = rd32(b, e + 4);
      return true;
    }
    return false;
  };
  uint32_t v = 0;
  size_t dir = root;
  for (int level = 0; level < 3; ++level) {
    if (!entryAt(dir, level == 0, v)) return false;
    const bool subDir = v & 0x80000000u;
    if (level < 2 && !subDir) return false;
    dir = root + (v & 0x7FFFFFFFu);
  }
  if (v & 0x80000000u || dir + 16 > b.size()) return false;
  const size_t data = fileOffsetOf(sections, rd32(b, dir));
  const uint32_t size = rd32(b, dir + 4);
  if (data == std::string::npos || data + size > b.size()) return false;
  // VerQueryValue walks the block by the length the block states, so that
  // length must fit in the bytes handed out.
  if (size < 6 || rd16(b, data) > size) {
    error = ERROR_INVALID_DATA;
    return false;
  }
  block = b.substr(data, size);
  return true;
}

std::string versionInfoBlock(const CFileVersion& file, const CFileVersion& product) {
  const std::u16string key = u"VS_VERSION_INFO";
  std::string b(40 + 52, '\0');
  put16(b, 0, static_cast<uint32_t>(b.size()));
  put16(b, 2, 52);
  put16(b, 4, 0);
  for (size_t i = 0; i < key.size(); ++i) put16(b, 6 + 2 * i, key[i]);
  const size_t f = 40;
  auto ms = [](const CFileVersion& v) { return (static_cast<uint32_t>(v.parts[0]) << 16) | v.parts[1]; };
  auto ls = [](const CFileVersion& v) { return (static_cast<uint32_t>(v.parts[2]) << 16) | v.parts[3]; };
  put32(b, f, kFixedSignature);
  put32(b, f + 4, 0x00010000u);
  put32(b, f + 8, ms(file));
  put32(b, f + 12, ls(file));
  put32(b, f + 16, ms(product));
  put32(b, f + 20, ls(product));
  put32(b, f + 24, 0x3F);
  put32(b, f + 32, 0x00040004u);  // VOS_NT_WINDOWS32
  put32(b, f + 36, 1);            // VFT_APP
  return b;
}

}  // namespace

void makeBuiltinStub(const std::string& hostPath, const std::string& builtin, const CFileVersion& fileVersion,
                     const CFileVersion& productVersion) {
  constexpr uint32_t kFileAlign = 0x200, kSectionRva = 0x1000;
  const std::string version = versionInfoBlock(fileVersion, productVersion);
  // The resource tree: three directories of one entry, a data entry, the block.
  std::string rsrc(3 * 24 + 16, '\0');
  put16(rsrc, 14, 1);
  put32(rsrc, 16, kRtVersion);
  put32(rsrc, 20, 0x80000000u | 24);
  put16(rsrc, 24 + 14, 1);
  put32(rsrc, 24 + 16, 1);
  put32(rsrc, 24 + 20, 0x80000000u | 48);
  put16(rsrc, 48 + 14, 1);
  put32(rsrc, 48 + 16, 0x0409);
  put32(rsrc, 48 + 20, 72);
  put32(rsrc, 72, kSectionRva + static_cast<uint32_t>(rsrc.size()));
  put32(rsrc, 76, static_cast<uint32_t>(version.size()));
  rsrc += version;
  const uint32_t rawSize = (static_cast<uint32_t>(rsrc.size()) + kFileAlign - 1) / kFileAlign * kFileAlign;

  std::string img(kFileAlign, '\0');
  img[0] = 'M';
  img[1] = 'Z';
  put32(img, 0x3C, 0x40);
  img.replace(0x40, 4, std::string("PE\0\0", 4));
  const size_t coff = 0x44;
  put16(img, coff, 0x8664);
  put16(img, coff + 2, 1);
  put16(img, coff + 16, 240);
  put16(img, coff + 18, 0x0022);
  const size_t opt = coff + 20;
  put16(img, opt, 0x20B);
  put64(img, opt + 24, 0x140000000ull);
  put32(img, opt + 32, 0x1000);
  put32(img, opt + 36, kFileAlign);
  put16(img, opt + 40, 6);
  put16(img, opt + 48, 6);
  put32(img, opt + 56, kSectionRva + 0x1000);  // SizeOfImage
  put32(img, opt + 60, kFileAlign);            // SizeOfHeaders
  put16(img, opt + 68, 3);                     // console subsystem
  put32(img, opt + 108, 16);
  put32(img, opt + 112 + 2 * 8, kSectionRva);
  put32(img, opt + 112 + 2 * 8 + 4, static_cast<uint32_t>(rsrc.size()));
  const size_t sec = opt + 240;
  img.replace(sec, 5, ".rsrc");
  put32(img, sec + 8, static_cast<uint32_t>(rsrc.size()));
  put32(img, sec + 12, kSectionRva);
  put32(img, sec + 16, rawSize);
  put32(img, sec + 20, kFileAlign);
  put32(img, sec + 36, 0x40000040u);
  rsrc.resize(rawSize, '\0');
  img += rsrc;
  img += kBuiltinMarker + builtin + std::string(1, '\0');
  std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
  writeFileAtomically(hostPath, img);
}

CHostProgram hostProgramOf(const std::string& hostPath) {
  CHostProgram result;
  std::string bytes;
  if (!readWhole(hostPath, bytes)) return result;
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') {
    result.program = hostPath;
    return result;
  }
  const size_t at = bytes.rfind(kBuiltinMarker);
  if (at == std::string::npos) return result;
  const size_t start = at + sizeof kBuiltinMarker - 1;
  const size_t end = bytes.find('\0', start);
  std::istringstream words(bytes.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::string word;
  if (!(words >> word)) return result;
  result.program = builtinProgramFolder() + "/" + word;
  while (words >> word) result.leadingArgs.push_back(word);
  return result;
}

DWORD GetFileVersionInfoSizeW(const char16_t* fileName, DWORD* handle) {
  if (handle) *handle = 0;
  std::string bytes, block;
  const std::string host = hostPathOfWindowsPath(utf16ToUTF8(fileName));
  if (host.empty() || !readWhole(host, bytes)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  DWORD error = 0;
  if (!findVersionResource(bytes, block, error)) {
    SetLastError(error);
    return 0;
  }
  return static_cast<DWORD>(block.size());
}

BOOL GetFileVersionInfoW(const char16_t* fileName, DWORD, DWORD len, void* data) {
  std::string bytes, block;
  const std::string host = hostPathOfWindowsPath(utf16ToUTF8(fileName));
  if (host.empty() || !readWhole(host, bytes)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  DWORD error = 0;
  if (!findVersionResource(bytes, block, error)) {
    SetLastError(error);
    return 0;
  }
  std::memcpy(data, block.data(), std::min<size_t>(len, block.size()));
  return 1;
}

BOOL VerQueryValueW(const void* block, const char16_t* subBlock, void** buffer, unsigned* len) {
  if (!block || !subBlock || std::u16string(subBlock) != u"\\") return 0;
  const auto* p = static_cast<const unsigned char*>(block);
  const uint16_t length = static_cast<uint16_t>(p[0] | (p[1] << 8));
  const uint16_t valueLength = static_cast<uint16_t>(p[2] | (p[3] << 8));
  // The key "VS_VERSION_INFO" with its terminator, then padding to 32 bits.
  size_t off = 6;
  while (off + 1 < length && (p[off] | p[off + 1])) off += 2;
  off = (off + 2 + 3) & ~size_t(3);
  // The caller may read all valueLength bytes handed out.
  if (valueLength < sizeof(VS_FIXEDFILEINFO) || off + valueLength > length) return 0;
  uint32_t signature = 0;
  std::memcpy(&signature, p + off, 4);
  if (signature != kFixedSignature) return 0;
  *buffer = const_cast<unsigned char*>(p + off);
  *len = valueLength;
  return 1;
}

}  // namespace win
