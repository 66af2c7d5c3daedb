#pragma once
// An image backup of a disk whose volumes hold known files, made by the
// image program: an NTFS and a FAT32 volume with the source tree, an empty
// exFAT volume and a FAT16 volume whose long names were rewritten to names
// no local path may take ("..", "a/b", "C:x", "a\b").

#include <filesystem>
#include <map>
#include <string>

#include "../../../hingeway/core/tests/CoreTestSupport.h"
#include "VolumeTestSupport.h"
#include "basq/Path.h"
#include "basq/URI.h"
#include "strxtest/ImageProgramMachine.h"

namespace volumetest {

inline const std::vector<std::string> kCraftedNames = {"..", "a/b", "C:x", "a\\b"};

// Long names of 12 characters made by mtools, then each one's long-name
// entry rewritten in place (its short name, and so its checksum, kept).
inline void makeCraftedFatVolume(const std::string& image, const std::string& scratch) {
  fs::create_directories(scratch);
  const std::string env = "LC_ALL=C.UTF-8 TZ=UTC MTOOLS_SKIP_CHECK=1 ";
  std::string copies;
  for (size_t i = 0; i < kCraftedNames.size(); ++i) {
    const std::string placeholder = scratch + "/craftedname" + std::to_string(i);
    strxtest::writeFile(placeholder, "crafted " + std::to_string(i) + "\n");
    copies += " && " + env + "mcopy -i " + shellQuote(image) + " " + shellQuote(placeholder) + " ::/";
  }
  strxtest::writeFile(scratch + "/fine.txt", "fine\n");
  mustRunTool("truncate -s 8M " + shellQuote(image) + " && mkfs.fat -F 16 -s 1 -n CRAFTED " + shellQuote(image) +
              " >/dev/null" + copies + " && " + env + "mcopy -i " + shellQuote(image) + " " +
              shellQuote(scratch + "/fine.txt") + " ::/");
  std::string script =
      "import sys\n"
      "img = bytearray(open(sys.argv[1], 'rb').read())\n"
      "names = sys.argv[2:]\n"
      "for i, name in enumerate(names):\n"
      "    old = ('craftedname' + str(i)).encode('utf-16-le')\n"
      "    at = img.find(old[:10])\n"
      "    assert at > 0 and img[at + 10] == 0x0F, name\n"
      "    entry = at - 1\n"
      "    units = [ord(c) for c in name] + [0]\n"
      "    units += [0xFFFF] * (13 - len(units))\n"
      "    data = b''.join(u.to_bytes(2, 'little') for u in units)\n"
      "    img[entry + 1:entry + 11] = data[0:10]\n"
      "    img[entry + 14:entry + 26] = data[10:22]\n"
      "    img[entry + 28:entry + 32] = data[22:26]\n"
      "open(sys.argv[1], 'wb').write(img)\n";
  strxtest::writeFile(scratch + "/craft.py", script);
  std::string args;
  for (const auto& name : kCraftedNames) args += " " + shellQuote(name);
  mustRunTool("python3 " + shellQuote(scratch + "/craft.py") + " " + shellQuote(image) + args);
}

struct ImageBackupVolumes {
  std::string tree;    // the files put into the NTFS and FAT32 volumes
  std::string folder;  // the backup folder
  std::string uri;
  std::string password;
  bool ntfs = false;   // the NTFS volume holds the tree (ntfs-3g could mount it)
  std::map<std::string, std::string> rawVolume;  // by label: the volume's own bytes, as backed up
};

inline const char* const kNtfsId = "\\\\?\\Volume{00000089-0000-0000-0000-00000000000a}\\";
inline const char* const kFatId = "\\\\?\\Volume{00000089-0000-0000-0000-00000000000b}\\";
inline const char* const kExfatId = "\\\\?\\Volume{00000089-0000-0000-0000-00000000000c}\\";
inline const char* const kCraftedId = "\\\\?\\Volume{00000089-0000-0000-0000-00000000000d}\\";

// One revision of the four volumes in the format; the encrypted formats
// with the password.
inline ImageBackupVolumes makeImageBackup(const std::string& base, const std::string& format,
                                          const std::string& password) {
  useUtc();
  ImageBackupVolumes made;
  made.password = password;
  made.tree = base + "/tree";
  if (!fs::exists(made.tree)) makeSourceTree(made.tree);
  const std::string machine = base + "/machine-" + format, disk = base + "/disk-" + format + ".img";
  struct Volume {
    const char* id;
    const char* label;
    int64_t offsetMiB, sizeMiB;
  };
  const Volume volumes[] = {{kNtfsId, "Data", 1, 48}, {kFatId, "Fat", 49, 40}, {kExfatId, "Ex", 89, 16},
                            {kCraftedId, "Crafted", 105, 8}};
  if (!fs::exists(base + "/ntfs.img")) {
    made.ntfs = makeNtfsVolume(base + "/ntfs.img", made.tree, base + "/mnt");
    makeFatVolume(base + "/fat.img", made.tree);
    makeExfatVolume(base + "/exfat.img");
    makeCraftedFatVolume(base + "/crafted.img", base + "/crafted");
  } else {
    made.ntfs = fs::exists(base + "/ntfs.img.filled");
  }
  if (made.ntfs) strxtest::writeFile(base + "/ntfs.img.filled", "");
  const char* images[] = {"ntfs.img", "fat.img", "exfat.img", "crafted.img"};
  std::string partitions = "label: dos\nlabel-id: 0x89898989\n";
  for (const auto& v : volumes)
    partitions +=
        "start=" + std::to_string(v.offsetMiB * 2048) + ", size=" + std::to_string(v.sizeMiB * 2048) + ", type=7\n";
  strxtest::makePartitionedDisk(disk, "114M", partitions);
  std::vector<strxtest::ImageMachineVolume> devices;
  for (size_t i = 0; i < 4; ++i) {
    const auto& v = volumes[i];
    mustRunTool("dd if=" + shellQuote(base + "/" + images[i]) + " of=" + shellQuote(disk) +
                " bs=1M conv=notrunc status=none seek=" + std::to_string(v.offsetMiB));
    made.rawVolume[v.label] = base + "/" + images[i];
    devices.push_back({v.label, v.id, v.offsetMiB << 20, v.sizeMiB << 20, std::string("label=") + v.label + "\n"});
  }
  strxtest::writeImageProgramMachine(machine, disk, devices);
  made.folder = base + "/backup-" + format;
  made.uri = basq::CURI(basq::fromHostPath(made.folder), false).toString(false).toUTF8();
  mustRunTool(strxtest::imageProgramRun(coretest::buildDir() + "/tools/strx_image", machine, made.folder,
                                        base + "/control-" + format, {kNtfsId, kFatId, kExfatId, kCraftedId},
                                        "--format " + format, "STRX_PASSWORD=" + shellQuote(password) + " "));
  return made;
}

}  // namespace volumetest
