#include <gtest/gtest.h>

#include <string>

#include "strxtest/SimulatedMachine.h"
#include "win/FileVersion.h"
#include "win/ProcessApi.h"

namespace {

using namespace win;

// Where makeBuiltinStub puts things: the resource section at file offset
// 0x200, its data entry 72 bytes in, the version block right after it.
constexpr size_t kResourceDirectoryRva = 0x58 + 112 + 2 * 8;
constexpr size_t kSectionHeader = 0x58 + 240;
constexpr size_t kResources = 0x200;
constexpr size_t kDataEntry = kResources + 72;
constexpr size_t kBlock = kResources + 88;

void put16(std::string& b, size_t o, uint32_t v) {
  b[o] = static_cast<char>(v & 0xFF);
  b[o + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, size_t o, uint32_t v) {
  put16(b, o, v & 0xFFFF);
  put16(b, o + 2, v >> 16);
}

// A stub on drive C:, its bytes changed by edit.
template <class Edit>
void writeStub(strxtest::SimulatedMachine& machine, Edit edit) {
  makeBuiltinStub(machine.c("tool.exe"), "winsim_kit dism", CFileVersion{{10, 1, 22621, 1}},
                  CFileVersion{{10, 2, 3, 4}});
  std::string bytes = strxtest::readFile(machine.c("tool.exe"));
  edit(bytes);
  strxtest::writeFile(machine.c("tool.exe"), bytes);
}

TEST(PEImage, RefusesABlockLongerThanItsResource) {
  strxtest::SimulatedMachine machine(false);
  // The block's stated length is far past the 92 bytes of its resource.
  writeStub(machine, [](std::string& b) { put16(b, kBlock, 0x9C00); });
  DWORD handle = 0;
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\tool.exe", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
  char block[256] = {};
  EXPECT_FALSE(GetFileVersionInfoW(u"C:\\tool.exe", 0, sizeof block, block));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

  // A resource too short for the block's header.
  writeStub(machine, [](std::string& b) { put32(b, kDataEntry + 4, 4); });
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\tool.exe", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
}

TEST(PEImage, HandsOutNoValueLongerThanItsBlock) {
  strxtest::SimulatedMachine machine(false);
  // 52 bytes of fixed file info stated as 200, in a block of 92.
  writeStub(machine, [](std::string& b) { put16(b, kBlock + 2, 200); });
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(u"C:\\tool.exe", &handle);
  ASSERT_EQ(size, 92u);
  std::string block(size, '\0');
  ASSERT_TRUE(GetFileVersionInfoW(u"C:\\tool.exe", 0, size, block.data()));
  void* fixed = nullptr;
  unsigned len = 0;
  EXPECT_FALSE(VerQueryValueW(block.data(), u"\\", &fixed, &len));
  // Stated as the 52 it holds, it is handed out.
  put16(block, 2, 52);
  ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &fixed, &len));
  EXPECT_EQ(len, 52u);
  EXPECT_EQ(static_cast<const VS_FIXEDFILEINFO*>(fixed)->dwFileVersionMS, (10u << 16) | 1u);
}

TEST(PEImage, MapsSectionsThatEndPastFourGiB) {
  strxtest::SimulatedMachine machine(false);
  // The section's address and size add up past 4 GiB.
  writeStub(machine, [](std::string& b) {
    put32(b, kSectionHeader + 12, 0xFFFFFF00u);
    put32(b, kResourceDirectoryRva, 0xFFFFFF00u);
    put32(b, kDataEntry, 0xFFFFFF00u + 88);
  });
  DWORD handle = 0;
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\tool.exe", &handle), 92u);

  // Its file offset and an RVA's distance into it add up past 4 GiB, which
  // taken in 32 bits came back round to the resources.
  writeStub(machine, [](std::string& b) {
    put32(b, kSectionHeader + 8, 0x2000);
    put32(b, kSectionHeader + 12, 0);
    put32(b, kSectionHeader + 20, static_cast<uint32_t>(kResources) - 0x1000u);
  });
  EXPECT_EQ(GetFileVersionInfoSizeW(u"C:\\tool.exe", &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

}  // namespace
