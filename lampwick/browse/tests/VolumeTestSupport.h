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

// A FAT12 image as bytes, with the places of its root folder and clusters.
struct Fat12Image {
  explicit Fat12Image(const std::string& path) : bytes(strxtest::readFile(path)) {
    sector = u16(11);
    perCluster = uint8_t(bytes[13]);
    root = (u16(14) + uint8_t(bytes[16]) * u16(22)) * sector;
    data = root + u16(17) * 32;
  }
  size_t u16(size_t at) const { return size_t(uint8_t(bytes[at])) | size_t(uint8_t(bytes[at + 1])) << 8; }
  size_t clusterAt(size_t cluster) const { return data + (cluster - 2) * perCluster * sector; }
  // The short entry of name in the folder at offset.
  size_t find(size_t folder, const std::string& shortName) const {
    for (size_t e = folder; e < folder + perCluster * sector * 4 && e + 32 <= bytes.size(); e += 32)
      if (bytes.compare(e, 11, shortName) == 0) return e;
    throw std::runtime_error("no entry " + shortName + " in the FAT12 image");
  }
  size_t folderOf(size_t entry) const { return clusterAt(u16(entry + 26)); }
  // The entry names the first cluster that other names.
  void link(size_t entry, size_t other) {
    bytes[entry + 26] = bytes[other + 26];
    bytes[entry + 27] = bytes[other + 27];
  }
  std::string bytes;
  size_t sector = 0, perCluster = 0, root = 0, data = 0;
};

inline const std::string kMtools = "LC_ALL=C.UTF-8 TZ=UTC MTOOLS_SKIP_CHECK=1 ";

// A FAT12 volume, made by mkfs.fat and mtools, holding a/b/c and a/b/f.txt,
// then damaged by hand: c's entry names a's first cluster, so that c holds
// b again and the tree never ends.
inline void makeFatLoopVolume(const std::string& image) {
  const std::string at = " -i " + shellQuote(image) + " ";
  mustRunTool("rm -f " + shellQuote(image) + " && mkfs.fat -C -F 12 -n LOOPVOL " + shellQuote(image) +
              " 1024 >/dev/null && " + kMtools + "mmd" + at + "::/a ::/a/b ::/a/b/c && echo loop > " +
              shellQuote(image + ".f") + " && " + kMtools + "mcopy" + at + shellQuote(image + ".f") + " ::/a/b/f.txt");
  Fat12Image fat(image);
  const size_t a = fat.find(fat.root, "A          ");
  const size_t b = fat.find(fat.folderOf(a), "B          ");
  fat.link(fat.find(fat.folderOf(b), "C          "), a);
  strxtest::writeFile(image, fat.bytes);
}

// A FAT12 volume whose folders each name the next one twice: f and g in the
// root and in every folder below name one folder, depth levels down to
// x.txt, so that 2^depth paths lead there while no folder holds itself.
inline void makeFatCrossLinkedVolume(const std::string& image, int depth) {
  const std::string at = " -i " + shellQuote(image) + " ";
  std::string folders, path = "::";
  for (int i = 0; i < depth; ++i, path += "/f") folders += " " + path + "/f " + path + "/g";
  mustRunTool("rm -f " + shellQuote(image) + " && mkfs.fat -C -F 12 -n CROSSVOL " + shellQuote(image) +
              " 1024 >/dev/null && " + kMtools + "mmd" + at + folders + " && echo cross > " +
              shellQuote(image + ".x") + " && " + kMtools + "mcopy" + at + shellQuote(image + ".x") + " " + path +
              "/x.txt");
  Fat12Image fat(image);
  for (size_t folder = fat.root, level = 0; level < size_t(depth); ++level) {
    const size_t f = fat.find(folder, "F          ");
    fat.link(fat.find(folder, "G          "), f);
    folder = fat.folderOf(f);
  }
  strxtest::writeFile(image, fat.bytes);
}

// A FAT12 volume of 1 MiB whose files c1 to c3 name the clusters and the
// length of big.bin, 400 KiB: four files of 1.6 MB in all, more than the
// volume holds.
inline void makeFatCrossLinkedFilesVolume(const std::string& image) {
  const std::string at = " -i " + shellQuote(image) + " ";
  strxtest::writeFile(image + ".big", randomBytes(400 << 10, 5));
  strxtest::writeFile(image + ".small", "small\n");
  std::string copies = kMtools + "mcopy" + at + shellQuote(image + ".big") + " ::/big.bin";
  for (const char* name : {"c1", "c2", "c3"})
    copies += " && " + kMtools + "mcopy" + at + shellQuote(image + ".small") + " ::/" + name;
  mustRunTool("rm -f " + shellQuote(image) + " && mkfs.fat -C -F 12 -n FILESVOL " + shellQuote(image) +
              " 1024 >/dev/null && " + copies);
  Fat12Image fat(image);
  const size_t big = fat.find(fat.root, "BIG     BIN");
  for (const char* name : {"C1         ", "C2         ", "C3         "}) {
    const size_t entry = fat.find(fat.root, name);
    fat.link(entry, big);
    fat.bytes.replace(entry + 28, 4, fat.bytes, big + 28, 4);
  }
  strxtest::writeFile(image, fat.bytes);
}

// An exFAT volume by mkfs.exfat whose folders are written by hand: the root
// holds A and B, A holds C, and C names B's cluster, so that a walk reaches
// one folder as A/C and as B while no folder holds itself and no folder
// names one twice.
inline void makeExfatCrossLinkedVolume(const std::string& image) {
  mustRunTool("rm -f " + shellQuote(image) + " && truncate -s 256K " + shellQuote(image) +
              " && mkfs.exfat -b 4096 -c 512 " + shellQuote(image) + " >/dev/null");
  std::string bytes = strxtest::readFile(image);
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
    return v;
  };
  auto put = [](std::string& to, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) to[at + size_t(i)] = char(v >> (8 * i));
  };
  const size_t sector = size_t(1) << uint8_t(bytes[108]), cluster = sector << uint8_t(bytes[109]);
  const size_t heap = le(88, 4) * sector, count = le(92, 4);
  auto clusterAt = [&](uint64_t n) { return heap + (n - 2) * cluster; };
  const size_t root = clusterAt(le(96, 4));
  // A file entry, its stream extension and its one name entry.
  auto folderEntries = [&](char16_t name, uint64_t first) {
    std::string set(96, '\0');
    set[0] = char(0x85);
    set[1] = 2;
    set[4] = 0x10;
    // Created, modified and accessed on 2021-03-04: a reader takes an
    // entry without any time for no entry.
    for (const size_t at : {8, 12, 16}) put(set, at, uint64_t(((2021 - 1980) << 9 | 3 << 5 | 4)) << 16, 4);
    set[32] = char(0xc0);
    set[33] = 0x03;  // allocation possible, contiguous
    set[35] = 1;
    uint16_t hash = 0;
    for (const uint8_t byte : {uint8_t(name), uint8_t(name >> 8)}) hash = uint16_t((hash >> 1) | (hash << 15)) + byte;
    put(set, 36, hash, 2);
    put(set, 40, cluster, 8);
    put(set, 52, first, 4);
    put(set, 56, cluster, 8);
    set[64] = char(0xc1);
    put(set, 66, name, 2);
    uint16_t sum = 0;
    for (size_t i = 0; i < set.size(); ++i)
      if (i != 2 && i != 3) sum = uint16_t((sum >> 1) | (sum << 15)) + uint8_t(set[i]);
    put(set, 2, sum, 2);
    return set;
  };
  size_t free = root;
  while (bytes[free] != 0) free += 32;
  // The last two clusters, which mkfs leaves free and zero.
  const uint64_t a = count, b = count + 1;
  bytes.replace(free, 96, folderEntries(u'A', a));
  bytes.replace(free + 96, 96, folderEntries(u'B', b));
  bytes.replace(clusterAt(a), 96, folderEntries(u'C', b));
  const size_t fat = le(80, 4) * sector;
  for (const uint64_t n : {a, b}) put(bytes, fat + 4 * n, 0xffffffff, 4);  // each one cluster long
  for (size_t e = root; bytes[e] != 0; e += 32)
    if (uint8_t(bytes[e]) == 0x81)
      for (const uint64_t n : {a, b}) bytes[clusterAt(le(e + 20, 4)) + (n - 2) / 8] |= char(1 << ((n - 2) % 8));
  strxtest::writeFile(image, bytes);
}

// NTFS through ntfs-3g, which makes no folder links: the folders made, then
// in the index of the folder at index the entry of the folder at entry
// names the record of the folder at target. False where this machine cannot
// mount NTFS.
inline bool makeNtfsRelinkedVolume(const std::string& image, const std::string& mountPoint,
                                   const std::vector<std::string>& folders, const std::string& index,
                                   const std::string& entry, const std::string& target) {
  mustRunTool("rm -f " + shellQuote(image) + " && truncate -s 8M " + shellQuote(image) + " && mkntfs -q -F -Q " +
              shellQuote(image) + " >/dev/null 2>&1");
  fs::create_directories(mountPoint);
  if (strxtest::runTool("ntfs-3g " + shellQuote(image) + " " + shellQuote(mountPoint) + " 2>/dev/null").exitCode != 0)
    return false;
  const std::string at = shellQuote(mountPoint);
  std::string make = "mkdir -p";
  for (const auto& folder : folders) make += " " + at + "/" + folder;
  const std::string records = mustRunTool(make + " && echo loop > " + at + "/" + index + "/f.txt && stat -c %i " + at +
                                          "/" + index + " " + at + "/" + entry + " " + at + "/" + target +
                                          " && umount " + at);
  std::istringstream in(records);
  uint64_t holder = 0, named = 0, wanted = 0;
  in >> holder >> named >> wanted;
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
  const size_t found = bytes.find(reference(named), mft + holder * record);
  if (found == std::string::npos || found >= mft + (holder + 1) * record)
    throw std::runtime_error("no entry of " + entry + " in the index of " + index + " of the NTFS image");
  bytes.replace(found, 8, reference(wanted));
  strxtest::writeFile(image, bytes);
  return true;
}

// The same damage as makeFatLoopVolume's in NTFS: the entry of c in b's
// index names a's record.
inline bool makeNtfsLoopVolume(const std::string& image, const std::string& mountPoint) {
  return makeNtfsRelinkedVolume(image, mountPoint, {"a/b/c"}, "a/b", "a/b/c", "a");
}

// Two folders of top where the entry of b names a's record: one folder by
// two names.
inline bool makeNtfsCrossLinkedVolume(const std::string& image, const std::string& mountPoint) {
  return makeNtfsRelinkedVolume(image, mountPoint, {"top/a", "top/b"}, "top", "top/b", "top/a");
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
