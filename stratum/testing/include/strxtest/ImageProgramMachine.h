#pragma once
// The machine the image program backs up in a test: a machine root of its
// own (the program's WINSIM_ROOT) whose device table holds one disk image
// and volumes on it, whose C: is the host's "/", and whose snapshot retry
// waits are shortened. The machine cannot snapshot a volume of an
// unmounted disk image: each run's snapshot set fails once and is made
// without those volumes after the retry wait, ten seconds of every run
// unless shortened.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "strx/AppConfig.h"
#include "strxtest/RunTool.h"

namespace strxtest {

struct ImageMachineVolume {
  std::string name;  // of its section, "volume.<name>"
  std::string id;
  int64_t offset = 0, length = 0;  // on the disk, in bytes
  std::string keys;                // further lines of its section ("label=Data\n")
};

// A disk image of the size truncate takes ("4M"), partitioned by sfdisk
// with the table (its script, lines ending in "\n").
inline void makePartitionedDisk(const std::string& disk, const std::string& size, const std::string& table) {
  mustRunTool("truncate -s " + size + " " + shellQuote(disk) + " && printf %s " + shellQuote(table) + " | sfdisk -q " +
              shellQuote(disk));
}

inline void writeImageProgramMachine(const std::string& machine, const std::string& disk,
                                     const std::vector<ImageMachineVolume>& volumes) {
  std::filesystem::create_directories(machine + "/registry");
  std::string devices = "[disk.0]\npath=" + disk + "\n";
  for (const ImageMachineVolume& v : volumes)
    devices += "[volume." + v.name + "]\nid=" + v.id + "\ndisk=0\noffset=" + std::to_string(v.offset) +
               "\nlength=" + std::to_string(v.length) + "\n" + v.keys + "snapshot=1\n";
  writeFile(machine + "/devices.ini", devices);
  writeFile(machine + "/drives.ini", "[drives]\nC=/\n");
  writeFile(machine + "/folders.ini", "");
  const basq::P<strx::CAppConfig>& config = strx::CAppConfig::get();
  writeFile(machine + "/registry/HKLM.ini", "[Software\\" + config->getVendorIDForPaths().toUTF8() + "\\" +
                                                config->getIDForPaths().toUTF8() +
                                                "]\nvssRetryWaitMillis=dword:10\nvssShortRetryWaitMillis=dword:10\n");
}

// The shell command of one run of the image program on that machine: the
// volumes into the backup folder with that control folder, options
// ("--format image") after the volumes, environment ("NAME=value ")
// before the program; its output dropped.
inline std::string imageProgramRun(const std::string& program, const std::string& machine, const std::string& folder,
                                   const std::string& control, const std::vector<std::string>& ids,
                                   const std::string& options = std::string(),
                                   const std::string& environment = std::string()) {
  std::string command = "WINSIM_ROOT=" + shellQuote(machine) + " " + environment + shellQuote(program) + " " +
                        shellQuote(folder) + " " + shellQuote(control);
  for (const std::string& id : ids) command += " " + shellQuote(id);
  if (!options.empty()) command += " " + options;
  return command + " >/dev/null";
}

}  // namespace strxtest
