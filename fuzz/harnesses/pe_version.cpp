// The version resource of a program file, as the rescue media builder reads
// it from a deployment kit's program (selector 0): the file on drive C: of
// this process's machine through GetFileVersionInfoSize/GetFileVersionInfo
// and VerQueryValue, and the stub's host program. Selector 1: the same
// machine's HKLM hive file, each key's values read back.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "../FuzzSupport.h"
#include "win/FileVersion.h"
#include "win/MachineRoot.h"
#include "win/ProcessApi.h"
#include "win/RegistryHive.h"

namespace {

const std::string& driveC() {
  static const std::string c = [] {
    const std::string folder = strxfuzz::privateFolder() + "/c";
    std::filesystem::create_directories(folder);
    std::ofstream(win::machineRootFile("drives.ini")) << "[drives]\nC=" << folder << "\n";
    return folder;
  }();
  return c;
}

// A value VerQueryValue hands out must lie inside the block: every byte of
// it is read.
unsigned touch(const void* p, unsigned len) {
  unsigned sum = 0;
  for (unsigned i = 0; i < len; ++i) sum += static_cast<const unsigned char*>(p)[i];
  return sum;
}

void readVersion(const uint8_t* data, size_t size) {
  const std::string host = driveC() + "/program.exe";
  {
    std::ofstream f(host, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const char16_t* name = u"C:\\program.exe";
  win::DWORD handle = 0;
  const win::DWORD blockSize = win::GetFileVersionInfoSizeW(name, &handle);
  if (blockSize != 0) {
    // Exactly the size reported, so that a read past it is caught.
    std::unique_ptr<unsigned char[]> block(new unsigned char[blockSize]);
    if (win::GetFileVersionInfoW(name, handle, blockSize, block.get())) {
      volatile unsigned sink = 0;
      for (const char16_t* sub : {u"\\", u"\\StringFileInfo\\040904B0\\FileVersion",
                                  u"\\StringFileInfo\\040904B0\\ProductVersion", u"\\VarFileInfo\\Translation"}) {
        void* value = nullptr;
        unsigned len = 0;
        if (win::VerQueryValueW(block.get(), sub, &value, &len)) sink = sink + touch(value, len);
      }
    }
  }
  strxfuzz::tolerate([&] { win::hostProgramOf(host); });
}

void readKey(const win::CRegistryHive& hive, const std::string& key, int depth, int& budget) {
  for (const auto& value : hive.valueNames(key)) {
    if (--budget < 0) return;
    hive.getValue(key, value);
  }
  if (depth == 0) return;
  for (const auto& sub : hive.subKeyNames(key)) {
    if (--budget < 0) return;
    readKey(hive, key.empty() ? sub : key + "\\" + sub, depth - 1, budget);
  }
}

void readHive(const uint8_t* data, size_t size) {
  strxfuzz::privateFolder();
  win::CRegistryHive hive("HKLM");
  std::filesystem::create_directories(std::filesystem::path(hive.filePath()).parent_path());
  {
    std::ofstream f(hive.filePath(), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  int budget = 64;
  // The registry's callers turn a runtime_error into their own error; any
  // other exception would pass them by.
  try {
    readKey(hive, "", 4, budget);
  } catch (const std::runtime_error&) {
  }
}

std::string fileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  switch (strxfuzz::selector(data, size) % 2) {
    case 0: readVersion(data, size); break;
    case 1: readHive(data, size); break;
  }
  return 0;
}

extern "C" void StrxFuzzSeeds(strxfuzz::SeedPut put) {
  const std::string stub = driveC() + "/stub.exe";
  win::makeBuiltinStub(stub, "winsim_kit dism", win::CFileVersion{{10, 0, 22621, 1}},
                       win::CFileVersion{{10, 0, 22621, 2}});
  const std::string pe = fileBytes(stub);
  strxfuzz::putSeed(put, "ours-stub", 0, pe.data(), pe.size());

  win::CRegistryHive hive("HKLM");
  hive.setValue("Software\\Kit\\Roots", "KitsRoot10", {win::RegType::sz, "C:\\Program Files (x86)\\Kits\\10\\"});
  hive.setValue("Software\\Kit\\Roots", "", {win::RegType::sz, "default = [with] %; #"});
  hive.setValue("Software\\Kit\\Roots\\Installed", "Paths", {win::RegType::multiSz, std::string("a\0b\0", 4)});
  hive.setValue("Software\\Kit\\Roots\\Installed", "Build", {win::RegType::dword, "22621"});
  hive.setValue("Software\\Kit\\Roots\\Installed", "Stamp", {win::RegType::qword, "133000000000000000"});
  hive.setValue("Software\\Kit\\Roots\\Installed", "Blob", {win::RegType::binary, std::string("\x00\x7f\xff", 3)});
  const std::string text = fileBytes(hive.filePath());
  strxfuzz::putSeed(put, "ours-hive", 1, text.data(), text.size());
}
