#pragma once
// The machine of the image end-to-end tests: a disk image with NTFS, ext4
// and FAT volumes (sizes ending in short grains) in a machine root of its
// own, files changed between runs, the image program run as a child (and
// killed when asked), and what each revision must read back: each
// volume's copy as it was then (free space zeroed where the run reads the
// file system's map of used clusters) and the disk's bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "basq/LocalFileSystem.h"
#include "diskform/VMDKDisk.h"
#include "grist/GristDisk.h"
#include "grist/GristDiskStream.h"
#include "strx/ImageBackupDiskMetaSourceVolume.h"
#include "strx/ImageBackupInfo.h"
#include "strx/ImageBackupVolumeDataAccessor.h"
#include "strxtest/ChildProgram.h"
#include "strxtest/ImageProgramMachine.h"
#include "strxtest/RunTool.h"
#include "strxtest/TempDir.h"

namespace {

namespace fs = std::filesystem;
using basq::CURI;
using basq::P;
using basq::String;
using strx::CImageBackupInfo;
using strxtest::mustRunTool;
using strxtest::shellQuote;

std::string tool(const char* name) {
  const char* dir = std::getenv("STRX_TEST_BINARY_DIR");
  return (fs::path(dir ? dir : ".") / ".." / "tools" / name).lexically_normal().string();
}
std::string volumeChecks() { return (fs::current_path() / "imagebackup/tests/tools/volume_checks.py").string(); }
basq::IFileSystem* localFS() {
  static P<basq::CFileSystem> f = basq::CFileSystem::getDefault();
  return f.get();
}
CURI fileURI(const std::string& host) { return CURI(String::fromUTF8("C:" + host)); }
std::string readHost(const std::string& path) { return fs::exists(path) ? strxtest::readFile(path) : std::string(); }

enum class Kind { ntfs, ext4, fat };
struct Volume {
  Kind kind;
  std::string id;
  int64_t offset, length;
  std::string image;
};

const char* kPassword = "image plan password";

struct ImageMachine {
  strxtest::TempDir dir;
  std::string disk, machine, backup, control;
  std::vector<Volume> volumes;
  std::string format = "image";
  bool compress = false;
  // Per revision folder name: each volume ID's expected copy (host file)
  // and, for the disk's metadata stretches, the disk's bytes then.
  std::map<std::string, std::map<std::string, std::string>> expected;
  int round = 0;
  // Volumes are read back through the accessor alone (it reads the same
  // chain), not also whole through the disk reader and qemu-img.
  bool accessorOnly = false;
  // When above 0: the volumes of revisions older than the newest are read
  // through the accessor at their first and last 64 KiB and at that many
  // other places, not whole (a missing parent fails any read).
  int sampledReads = 0;

  // small: volumes of about half the size (runs and read-backs take half
  // the time), still ending in short grains.
  void make(bool gpt, bool small = false) {
    disk = dir.file("disk.img");
    machine = dir.file("machine");
    backup = dir.file("backup");
    control = dir.file("control");
    fs::create_directories(machine);
    // Sizes not a multiple of a grain, so that each disk ends in a short grain.
    const int64_t mb = 1 << 20;
    volumes = {{Kind::ntfs, "\\\\?\\Volume{00000058-0000-0000-0000-00000000000a}\\", mb, (small ? 8 : 24) * mb + 12288, ""},
               {Kind::ext4, "\\\\?\\Volume{00000058-0000-0000-0000-00000000000b}\\", (small ? 10 : 26) * mb,
                (small ? 12 : 16) * mb + 4096, ""},
               {Kind::fat, "\\\\?\\Volume{00000058-0000-0000-0000-00000000000c}\\", (small ? 23 : 44) * mb,
                (small ? 9 : 16) * mb, ""}};
    std::string table = gpt ? "label: gpt\n" : "label: dos\n";
    const char* types[] = {gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "7",
                           gpt ? "0FC63DAF-8483-4772-8E79-3D69D8477DE4" : "83",
                           gpt ? "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7" : "c"};
    for (size_t i = 0; i < volumes.size(); ++i)
      table += "start=" + std::to_string(volumes[i].offset / 512) + ", size=" + std::to_string(volumes[i].length / 512) +
               ", type=" + types[i] + "\n";
    strxtest::makePartitionedDisk(disk, small ? "40M" : "96M", table);
    std::vector<strxtest::ImageMachineVolume> devices;
    const char* fsNames[] = {"NTFS", "ext4", "FAT"};
    const int clusters[] = {4096, 4096, 2048};
    for (size_t i = 0; i < volumes.size(); ++i) {
      Volume& v = volumes[i];
      v.image = dir.file("vol" + std::to_string(i) + ".img");
      mustRunTool("truncate -s " + std::to_string(v.length) + " " + shellQuote(v.image));
      const std::string q = shellQuote(v.image);
      if (v.kind == Kind::ntfs) mustRunTool("mkntfs -q -F -f -c 4096 " + q + " >/dev/null 2>&1");
      if (v.kind == Kind::ext4) mustRunTool("mkfs.ext4 -q -F -b 4096 " + q);
      if (v.kind == Kind::fat) mustRunTool("mkfs.fat -F 16 -s 4 " + q + " >/dev/null");
      devices.push_back(
          {std::string(1, char('a' + i)), v.id, v.offset, v.length,
           std::string("filesystem=") + fsNames[i] + "\nclusterBytes=" + std::to_string(clusters[i]) + "\n"});
    }
    strxtest::writeImageProgramMachine(machine, disk, devices);
    changeFiles();
  }

  // Writes files of random and of compressible bytes: each round replaces
  // some of the earlier ones and adds others.
  void changeFiles() {
    std::mt19937 rng(unsigned(++round));
    for (Volume& v : volumes) {
      const int count = round == 1 ? 8 : 3;
      for (int i = 0; i < count; ++i) {
        std::string bytes(size_t(30000 + rng() % 300000), '\0');
        const bool random = i % 2 == 0;
        for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = char(random ? rng() : (j / 100) % 7 + 'a');
        const std::string host = dir.file("file");
        strxtest::writeFile(host, bytes);
        const std::string name = "file" + std::to_string(rng() % 12);
        const std::string q = shellQuote(v.image), h = shellQuote(host);
        if (v.kind == Kind::ntfs) mustRunTool("ntfscp -q -f " + q + " " + h + " " + name + " >/dev/null 2>&1");
        if (v.kind == Kind::ext4)
          mustRunTool("debugfs -w -R " + shellQuote("rm " + name) + " " + q + " >/dev/null 2>&1; debugfs -w -R " +
                      shellQuote("write " + host + " " + name) + " " + q + " >/dev/null 2>&1");
        if (v.kind == Kind::fat) mustRunTool("mcopy -o -i " + q + " " + h + " ::/" + name);
      }
      mustRunTool("dd if=" + shellQuote(v.image) + " of=" + shellQuote(disk) + " bs=4096 seek=" +
                  std::to_string(v.offset / 4096) + " conv=notrunc status=none");
    }
  }

  std::vector<std::string> args(const std::vector<std::string>& extra, bool logToStderr = false) const {
    std::vector<std::string> a{"/usr/bin/env", "WINSIM_ROOT=" + machine, "STRX_PASSWORD=" + std::string(kPassword)};
    if (logToStderr) a.push_back("BASQ_LOG_STDERR=1");
    a.insert(a.end(), {tool("strx_image"), backup, control});
    for (const Volume& v : volumes) a.push_back(v.id);
    a.push_back("--format");
    a.push_back(format);
    if (compress) a.push_back("--compress");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }

  // The newest revision's folder name; empty when there is none.
  std::string newestRevision() const {
    std::string newest;
    if (!fs::exists(backup)) return newest;
    CImageBackupInfo info(localFS(), fileURI(backup), false);
    if (P<strx::CImageBackupRevisionInfo> r = info.getNewestRevisionInfo()) newest = r->getFolderURI().getName().toUTF8();
    return newest;
  }
  bool newestFinished() const {
    CImageBackupInfo info(localFS(), fileURI(backup), false);
    P<strx::CImageBackupRevisionInfo> r = info.getNewestRevisionInfo();
    return r && r->isFinished();
  }

  // What the revision made from the disk as it is now must hold.
  void recordExpected(const std::string& revision) {
    auto& e = expected[revision];
    for (const Volume& v : volumes) {
      const std::string copy = dir.file("expect-" + revision.substr(11, 8) + "-" + std::to_string(&v - &volumes[0]));
      fs::copy_file(v.image, copy, fs::copy_options::overwrite_existing);
      const std::string q = shellQuote(copy);
      if (v.kind == Kind::ntfs) mustRunTool("ntfswipe -q -f -u " + q + " >/dev/null 2>&1");
      // An ext volume has no used-cluster map here and is read whole.
      if (v.kind == Kind::fat) mustRunTool("python3 " + shellQuote(volumeChecks()) + " zero-free-fat " + q);
      e[v.id] = copy;
    }
    const std::string diskCopy = dir.file("expect-" + revision.substr(11, 8) + "-disk");
    fs::copy_file(disk, diskCopy, fs::copy_options::overwrite_existing);
    e["disk"] = diskCopy;
  }

  // One whole run, killed after killAfterMillis when not -1; the process
  // log goes to logFile when named. The expected contents are taken when a
  // run begins a new revision.
  int runOnce(const std::vector<std::string>& extra, int killAfterMillis = -1, const std::string& logFile = {}) {
    const bool startsNew = newestRevision().empty() || newestFinished();
    const std::set<std::string> before = revisionNames();
    const int status =
        strxtest::runChildProgram(args(extra, !logFile.empty()), killAfterMillis, std::string(), logFile);
    for (const std::string& r : revisionNames())
      if (startsNew && !before.count(r) && !expected.count(r)) recordExpected(r);
    return status;
  }
  std::set<std::string> revisionNames() const {
    std::set<std::string> out;
    if (!fs::exists(backup)) return out;
    for (const auto& e : fs::directory_iterator(backup))
      if (e.is_directory() && !e.path().filename().string().empty() && std::isdigit(e.path().filename().string()[0]))
        out.insert(e.path().filename().string());
    return out;
  }
  // Runs until a run finishes (at most five more).
  void runUntilFinished() {
    for (int i = 0; i < 5; ++i) {
      const int status = runOnce({});
      if (status == 0) return;
      ASSERT_LT(status, 0) << "the program failed (exit " << status << ")";
    }
    FAIL() << "runs do not finish";
  }

  std::string readDisk(const fs::path& folder) {
    const std::string raw = dir.file("read.raw");
    if (format == "imageGrist") {
      P<grist::CGristDisk> d = new grist::CGristDisk(localFS(), fileURI(folder.string()), String::fromUTF8(kPassword),
                                                     basq::IIOStream::accessRead, 10);
      grist::CGristDiskStreamWithParallelReadAhead s(d.get(), 10);
      std::string out(size_t(s.getLength()), '\0');
      s.read(out.data(), int64_t(out.size()));
      return out;
    }
    const fs::path main = folder / (format == "imageVDKE" ? "disk.vdke" : "disk.vmdk");
    P<diskform::CVMDKDisk> d =
        new diskform::CVMDKDisk(localFS(), fileURI(main.string()), basq::IIOStream::accessRead,
                                format == "imageVDKE" ? String::fromUTF8(kPassword) : String(), -1, nullptr, nullptr,
                                fileURI(backup));
    std::string out(size_t(d->getSizeBytes()), '\0');
    for (int64_t at = 0; at < int64_t(out.size());) {
      const int32_t n = int32_t(std::min<int64_t>(1 << 20, int64_t(out.size()) - at));
      d->seek(at);
      d->read(out.data() + at, n);
      at += n;
    }
    d = nullptr;
    if (format == "image") {
      // Another reader of the format must see the same bytes.
      strxtest::writeFile(raw, out);
      EXPECT_EQ(strxtest::runTool("qemu-img compare -q -f raw -F vmdk " + shellQuote(raw) + " " +
                                  shellQuote(main.string()))
                    .exitCode,
                0)
          << main;
    }
    return out;
  }

  // The first partition of a virtual disk, as sfdisk reads its table.
  int64_t partitionStart(const std::string& raw) {
    const std::string file = dir.file("table.raw");
    strxtest::writeFile(file, raw.substr(0, std::min<size_t>(raw.size(), 1 << 20)));
    const std::string json = mustRunTool("sfdisk --json " + shellQuote(file) + " 2>/dev/null");
    const size_t at = json.find("\"start\":");
    if (at == std::string::npos) return -1;
    return std::stoll(json.substr(at + 8)) * 512;
  }

  // Every revision folder that is finished (or the newest only), and every
  // volume in it.
  // A revision that cannot be read fails the test with the backup
  // folder's files, for the one who has to find out why.
  void expectEveryRevisionReadsBack(bool newestOnly = false) {
    try {
      readEveryRevision(newestOnly);
    } catch (const std::exception& e) {
      std::set<std::string> files;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(backup, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        files.insert(fs::relative(it->path(), backup).string() +
                     (it->is_regular_file() ? " " + std::to_string(it->file_size()) : std::string("/")));
      std::string listing;
      for (const std::string& f : files) listing += f + "\n";
      ADD_FAILURE() << "after round " << round << ": " << e.what() << "\nthe backup folder:\n" << listing;
    }
  }
  void readEveryRevision(bool newestOnly) {
    SCOPED_TRACE("after round " + std::to_string(round));
    int checked = 0;
    for (const std::string& revision : revisionNames()) {
      if (newestOnly && revision != newestRevision()) continue;
      const fs::path folder = fs::path(backup) / revision;
      if (!fs::exists(folder / "Finished")) continue;
      ASSERT_TRUE(expected.count(revision)) << revision;
      const auto& e = expected.at(revision);
      for (const auto& entry : fs::directory_iterator(folder)) {
        if (!entry.is_directory()) continue;
        const std::string id =
            strx::CImageBackupRevisionVolumeInfo::tryGetVolumeIDFromFolderName(String::fromUTF8(entry.path().filename().string()))
                .toUTF8();
        if (id.empty() || !fs::exists(entry.path() / "Complete")) continue;
        SCOPED_TRACE(revision + " / " + id);
        if (id.rfind("dm:", 0) == 0) {
          const std::string got = readDisk(entry.path());
          int64_t start = 0, count = 0;
          String signature;
          ASSERT_TRUE(strx::CImageBackupDiskMetaSourceVolume::tryParseDiskMetaID(String::fromUTF8(id), start, count,
                                                                                 signature));
          const std::string diskBytes = readHost(e.at("disk"));
          EXPECT_TRUE(got.compare(0, size_t(count * 512), diskBytes, size_t(start * 512), size_t(count * 512)) == 0)
              << "the metadata object holds the disk's sectors";
        } else {
          ASSERT_TRUE(e.count(id)) << id;
          const std::string volume = readHost(e.at(id));
          if (!accessorOnly) {
            const std::string got = readDisk(entry.path());
            const int64_t start = partitionStart(got);
            ASSERT_GT(start, 0);
            ASSERT_GE(int64_t(got.size()), start + int64_t(volume.size()));
            EXPECT_TRUE(got.compare(size_t(start), volume.size(), volume) == 0)
                << "the partition window equals the volume";
          }
          // The accessor that restores and browsing use reads the same.
          P<strx::CImageBackupVolumeDataAccessor> accessor = new strx::CImageBackupVolumeDataAccessor(
              localFS(), fileURI(entry.path().string()), strx::backupFormatToInt(String::fromUTF8(format)),
              format == "image" ? String() : String::fromUTF8(kPassword));
          const bool sampled = sampledReads > 0 && revision != newestRevision();
          P<basq::IInStream> in = accessor->createInStream(!sampled);
          ASSERT_EQ(in->getLength(), int64_t(volume.size()));
          if (sampled) {
            const int64_t window = 64 << 10, size = int64_t(volume.size());
            std::mt19937 places(unsigned(round * 131 + checked));
            std::vector<int64_t> starts{0, std::max<int64_t>(0, size - window)};
            for (int i = 0; i < sampledReads; ++i) starts.push_back(int64_t(places() % uint64_t(size)));
            for (const int64_t at : starts) {
              const int64_t n = std::min(window, size - at);
              std::string bytes(size_t(n), '\0');
              in->seek(at);
              in->read(bytes.data(), n);
              EXPECT_TRUE(volume.compare(size_t(at), size_t(n), bytes) == 0) << "the accessor reads the volume at " << at;
            }
          } else {
            std::string viaAccessor(volume.size(), '\0');
            in->read(viaAccessor.data(), int64_t(viaAccessor.size()));
            EXPECT_TRUE(viaAccessor == volume) << "the accessor reads the volume";
          }
        }
        ++checked;
      }
    }
    EXPECT_GT(checked, 0);
  }
};

}  // namespace
