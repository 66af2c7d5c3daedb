#pragma once
// Volumes with a known tree of files, made by the file systems' own tools:
// NTFS by mkntfs and filled through ntfs-3g, FAT32 by mkfs.fat and mtools,
// exFAT by mkfs.exfat (empty: nothing here writes into exFAT). Each holds a
// "System Volume Information" folder marked hidden and system, which is not
// in the source tree; everything else is as the tree has it.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lampwick/ApiLogger.h"
#include "strxtest/RunTool.h"

namespace volumetest {

namespace fs = std::filesystem;
using strxtest::mustRunTool;
using strxtest::shellQuote;

// Times of FAT are kept in local time; the tools and the reader agree on UTC.
inline void useUtc() {
  setenv("TZ", "UTC", 1);
  tzset();
}

inline std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

inline const std::string kUnicodeName = "\xc3\x9cn\xc3\xaf" "c\xc3\xb6" "d\xc3\xa9 \xe2\x80\x93 \xe5\x90\x8d\xe5\x89\x8d.txt";
inline std::string longName() { return std::string(120, 'l') + ".txt"; }

// The files put in, relative to the tree's root, with their bytes.
inline std::vector<std::pair<std::string, std::string>> treeFiles() {
  return {{"docs/report.txt", "quarterly numbers\n"},
          {"docs/" + kUnicodeName, "non-ASCII name\n"},
          {"docs/" + longName(), "long name\n"},
          {"docs/nested/deep.txt", randomBytes(5000, 7)},
          {"empty.bin", ""},
          {"big.bin", randomBytes(3 * 1048576 + 5, 11)},
          {"hidden.txt", "hidden only\n"},
          {"bootTel.dat", "not marked\n"}};
}

// The tree in a folder, every file and folder with an even-second UTC time.
inline void makeSourceTree(const std::string& root) {
  for (const auto& [name, bytes] : treeFiles()) {
    fs::create_directories(fs::path(root + "/" + name).parent_path());
    strxtest::writeFile(root + "/" + name, bytes);
  }
  mustRunTool("find " + shellQuote(root) + " -exec touch -h -d '2021-03-04 05:06:08 UTC' {} +");
}

// False where this machine cannot mount NTFS through FUSE.
inline bool makeNtfsVolume(const std::string& image, const std::string& tree, const std::string& mountPoint) {
  mustRunTool("truncate -s 48M " + shellQuote(image) + " && mkntfs -q -F -Q -L Data " + shellQuote(image) +
              " >/dev/null 2>&1");
  fs::create_directories(mountPoint);
  if (strxtest::runTool("ntfs-3g " + shellQuote(image) + " " + shellQuote(mountPoint) + " 2>/dev/null").exitCode != 0)
    return false;
  const std::string svi = mountPoint + "/System Volume Information";
  mustRunTool("cp -a " + shellQuote(tree) + "/. " + shellQuote(mountPoint) + " && mkdir " + shellQuote(svi) +
              " && cp /etc/hostname " + shellQuote(svi + "/tracking.log") +
              " && setfattr -n system.ntfs_attrib_be -v 0x00000006 " + shellQuote(svi) +
              " && setfattr -n system.ntfs_attrib_be -v 0x00000002 " + shellQuote(mountPoint + "/hidden.txt") +
              " && umount " + shellQuote(mountPoint));
  return true;
}

inline void makeFatVolume(const std::string& image, const std::string& tree) {
  const std::string env = "LC_ALL=C.UTF-8 TZ=UTC MTOOLS_SKIP_CHECK=1 ";
  const std::string at = " -i " + shellQuote(image) + " ";
  mustRunTool("truncate -s 40M " + shellQuote(image) + " && mkfs.fat -F 32 -n FATVOL " + shellQuote(image) +
              " >/dev/null && cd " + shellQuote(tree) + " && " + env + "mcopy -s -m" + at + "* ::/ && " + env +
              "mmd" + at + "'::/System Volume Information' && " + env + "mcopy" + at +
              "/etc/hostname '::/System Volume Information/tracking.log' && " + env + "mattrib" + at +
              "+h +s '::/System Volume Information' && " + env + "mattrib" + at + "+h ::/hidden.txt");
}

inline void makeExfatVolume(const std::string& image) {
  mustRunTool("truncate -s 16M " + shellQuote(image) + " && mkfs.exfat -L ExVol " + shellQuote(image) +
              " >/dev/null");
}

// A FAT12 volume, made by mkfs.fat and mtools, holding a/b/c and a/b/f.txt,
// then damaged by hand: c's entry names a's first cluster, so that c holds
// b again and the tree never ends.
inline void makeFatLoopVolume(const std::string& image) {
  const std::string env = "LC_ALL=C.UTF-8 TZ=UTC MTOOLS_SKIP_CHECK=1 ";
  const std::string at = " -i " + shellQuote(image) + " ";
  mustRunTool("rm -f " + shellQuote(image) + " && mkfs.fat -C -F 12 -n LOOPVOL " + shellQuote(image) +
              " 1024 >/dev/null && " + env + "mmd" + at + "::/a ::/a/b ::/a/b/c && echo loop > " +
              shellQuote(image + ".f") + " && " + env + "mcopy" + at + shellQuote(image + ".f") + " ::/a/b/f.txt");
  std::string bytes = strxtest::readFile(image);
  auto u16 = [&](size_t at) { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; };
  const size_t sector = u16(11), perCluster = uint8_t(bytes[13]);
  const size_t root = (u16(14) + uint8_t(bytes[16]) * u16(22)) * sector;
  const size_t data = root + u16(17) * 32;
  // The short entry of name in the folder at offset; its first cluster.
  auto find = [&](size_t folder, const std::string& shortName) {
    for (size_t e = folder; e < folder + perCluster * sector * 4 && e + 32 <= bytes.size(); e += 32)
      if (bytes.compare(e, 11, shortName) == 0) return e;
    throw std::runtime_error("no entry " + shortName + " in the FAT12 image");
  };
  auto clusterAt = [&](size_t cluster) { return data + (cluster - 2) * perCluster * sector; };
  const size_t a = find(root, "A          ");
  const size_t b = find(clusterAt(u16(a + 26)), "B          ");
  const size_t c = find(clusterAt(u16(b + 26)), "C          ");
  bytes[c + 26] = bytes[a + 26];
  bytes[c + 27] = bytes[a + 27];
  strxtest::writeFile(image, bytes);
}

// The same damage in NTFS, where ntfs-3g makes no folder links: a/b/c and
// a/b/f.txt made through ntfs-3g, then the entry of c in b's index names
// a's file record. False where this machine cannot mount NTFS.
inline bool makeNtfsLoopVolume(const std::string& image, const std::string& mountPoint) {
  mustRunTool("rm -f " + shellQuote(image) + " && truncate -s 8M " + shellQuote(image) + " && mkntfs -q -F -Q " +
              shellQuote(image) + " >/dev/null 2>&1");
  fs::create_directories(mountPoint);
  if (strxtest::runTool("ntfs-3g " + shellQuote(image) + " " + shellQuote(mountPoint) + " 2>/dev/null").exitCode != 0)
    return false;
  const std::string at = shellQuote(mountPoint);
  const std::string records = mustRunTool("mkdir -p " + at + "/a/b/c && echo loop > " + at + "/a/b/f.txt && stat -c %i " +
                                          at + "/a " + at + "/a/b " + at + "/a/b/c && umount " + at);
  std::istringstream in(records);
  uint64_t a = 0, b = 0, c = 0;
  in >> a >> b >> c;
  std::string bytes = strxtest::readFile(image);
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
    return v;
  };
  const uint64_t cluster = le(11, 2) * uint8_t(bytes[13]);
  const int8_t recordSize = int8_t(bytes[0x40]);
  const uint64_t record = recordSize > 0 ? cluster * uint64_t(recordSize) : uint64_t(1) << -recordSize;
  const uint64_t mft = le(0x30, 8) * cluster;
  // A file reference: the record's number and its sequence number above.
  auto reference = [&](uint64_t n) {
    const uint64_t ref = n | le(mft + n * record + 0x10, 2) << 48;
    return std::string(reinterpret_cast<const char*>(&ref), 8);
  };
  const size_t in_b = bytes.find(reference(c), mft + b * record);
  if (in_b == std::string::npos || in_b >= mft + (b + 1) * record)
    throw std::runtime_error("no entry of c in b's index of the NTFS image");
  bytes.replace(in_b, 8, reference(a));
  strxtest::writeFile(image, bytes);
  return true;
}

// Keeps what is logged.
class CapturingLogger : public Lampwick::IApiLogger {
 public:
  void Log(Lampwick::LogLevel, const std::string& message) override {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(message);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
  }
  bool Has(const std::string& part) const {
    for (const auto& line : Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

}  // namespace volumetest
