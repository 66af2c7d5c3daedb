// The tools of the simulated deployment kit and the machine's diskpart,
// one host program behind the kit's PE stubs and scripts:
//
//   winsim_kit copype ARCH DEST       a Windows PE work folder: media with
//                                     sources/boot.wim (a real WIM) and the
//                                     boot files, mount, fwfiles
//   winsim_kit makewinpemedia /iso /f WORK ISO    ISO 9660 + El Torito (xorriso)
//   winsim_kit makewinpemedia /ufd /f WORK X:     the media files onto the
//                                     FAT volume of X: (mtools)
//   winsim_kit dism ...               /Add-Package, /Add-Driver,
//                                     /Online /Export-Driver, /Online /Get-Intl,
//                                     /Set-InputLocale on mounted images
//   winsim_kit diskpart /s SCRIPT     select volume, clean, convert mbr,
//                                     create partition primary [SIZE=],
//                                     format FS=FAT32 [LABEL=] [QUICK],
//                                     assign LETTER=, active: on the disks
//                                     of devices.ini (sfdisk, mkfs.fat)
//
// Each reads its own command line as Windows gives it (WINSIM_CMDLINE).
// Results are scripted per test (win/ToolScript.h, tool "kit"; sections
// copype, makewinpemedia, diskpart and dism.<operation>, the operation in
// lower case without its slash): exit= a non-zero code skips the work,
// stdout= and stderr= are printed, before the work's own output.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wimlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "win/CodePages.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"
#include "win/ProcessApi.h"
#include "win/ServiceControl.h"
#include "win/ToolScript.h"

// Starts from the tool word in argv[1], splits the Windows command line into arguments and hands
// both to one tool function, whose return value becomes the process exit code. A tool first asks
// the test script through scriptedStart, then checks its arguments, and only then touches the
// disk. Windows paths become host paths in hostOf, and the heavy work goes to host programs
// through run, which builds their environment from environ. The media and diskpart tools share
// devices.ini: findVolume reads a volume from it, and updateVolume writes back what a diskpart
// command changed, so later calls see the new state.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace win;

std::string lower(std::string s) { return toLowerASCII(std::move(s)); }

// Three cases: a path starting with '/' is already a host path, one with a drive letter is mapped
// into the machine root, and the rest is taken relative to the working folder with its backslashes
// turned. "media\sources" in /tmp/w gives "/tmp/w/media/sources". An empty path gives the working
// folder plus "/", not an empty string.
std::string hostOf(const std::string& windowsPath) {
  if (!windowsPath.empty() && windowsPath[0] == '/') return windowsPath;
  if (windowsPath.size() >= 2 && windowsPath[1] == ':') return hostPathOfWindowsPath(windowsPath);
  char buf[4096];
  std::string rel = windowsPath;
  for (char& c : rel)
    if (c == '\\') c = '/';
  return std::string(::getcwd(buf, sizeof buf) ? buf : ".") + "/" + rel;
}

// Makes the parent folders first, so callers can name a file deep in a new tree. Binary mode and
// the explicit length of the string keep "\r\n" and zero bytes as given.
void writeText(const std::string& host, const std::string& text) {
  fs::create_directories(fs::path(host).parent_path());
  std::ofstream(host, std::ios::binary) << text;
}


// Runs a host program, its output to ours (or captured); its exit code.
int run(const std::vector<std::string>& args, const std::string& input = std::string(),
        std::string* output = nullptr) {
  // The child reads standard input from a pipe in every case, so it cannot consume ours. The
  // second pipe exists only when the caller wants the output; otherwise the child writes straight
  // to our streams. 127 stands for a pipe that could not be made or a program that could not be
  // started.
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if (::pipe(in) != 0 || (output && ::pipe(out) != 0)) return 127;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The child must not keep the writing end of its own input open, or it would wait for an end of
  // input that cannot come.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  if (output) {
    // Both output streams go into the one pipe, so the captured text holds normal output and error
    // messages together, ready to be put in front of a tool's own ERROR line.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
  }
  // The spawn call wants pointers to writable characters. The copies in a and envs own that text
  // and must stay alive and unchanged until the call returns.
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  // The child gets our environment without WINSIM_CMDLINE, which describes this process's command
  // line and not the child's. MTOOLS_SKIP_CHECK is added for mcopy, which then skips its sanity
  // checks of the volume.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "WINSIM_CMDLINE=", 15) != 0) envs.emplace_back(*e);
  envs.push_back("MTOOLS_SKIP_CHECK=1");
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  // Our copy of the writing end has to go before the read loop below: read reports the end only
  // when the last writer has closed the pipe.
  if (output) ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    if (output) ::close(out[0]);
    return 127;
  }
  if (!input.empty()) {
    ssize_t ignored = ::write(in[1], input.data(), input.size());
    (void)ignored;
  }
  ::close(in[1]);
  if (output) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output->append(buf, static_cast<size_t>(n));
    ::close(out[0]);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code of its own and counts as 1, so callers need only
  // test for 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// The scripted part of a call: prints its outputs; a non-zero exit code
// when the script says the call fails.
int scriptedStart(const std::string& section, const std::string& commandLine) {
  CToolScript script("kit");
  // The number of the recorded call goes into each lookup below, so the call is recorded before
  // anything is read. Both outputs are flushed at once, which keeps them ahead of what a child
  // process prints later.
  int n = script.recordCall(section, commandLine);
  if (auto v = script.value(section, "stdout", n)) std::cout << *v << std::flush;
  if (auto v = script.value(section, "stderr", n)) std::cerr << *v << std::flush;
  // Base 0 lets the script write the code in decimal or hex: "0x57" gives 87. Without an exit= the
  // default "0" lets the tool do its work.
  return std::stoi(script.value(section, "exit", n, "0"), nullptr, 0);
}

// ---- copype

// The files of a small Windows PE image, under the names the builder uses.
void writeImageTree(const std::string& root, const std::string& arch) {
  // The lower-case "windows" folder matters: host names are case-sensitive, and dism accepts a
  // folder as a mounted image only when it finds "windows" in it.
  writeText(root + "/windows/system32/startnet.cmd", "wpeinit\r\n");
  writeText(root + "/windows/system32/winpeshl.ini", "[LaunchApps]\r\n%SYSTEMDRIVE%\\Windows\\System32\\cmd.exe\r\n");
  writeText(root + "/windows/system32/config/SYSTEM", std::string(4096, '\0'));
  writeText(root + "/windows/system32/drivers/etc/hosts", "127.0.0.1 localhost\r\n");
  fs::create_directories(root + "/windows/inf");
  fs::create_directories(root + "/windows/servicing/Packages");
  if (arch == "amd64") fs::create_directories(root + "/windows/SysWOW64");
}

int makeWim(const std::string& tree, const std::string& wimPath) {
  WIMStruct* wim = nullptr;
  // Each step runs only if the one before returned 0, so rc ends up as the first failure, which
  // copype turns into text. The handle stays null when creation fails and is freed on every other
  // path.
  int rc = wimlib_create_new_wim(WIMLIB_COMPRESSION_TYPE_LZX, &wim);
  if (rc == 0) rc = wimlib_add_image(wim, tree.c_str(), "Microsoft Windows PE", nullptr, 0);
  if (rc == 0) rc = wimlib_write(wim, wimPath.c_str(), WIMLIB_ALL_IMAGES, 0, 1);
  if (wim) wimlib_free(wim);
  return rc;
}

int copype(const std::vector<std::string>& args, const std::string& line) {
  // The scripted result comes before the argument checks, so a test can make even a malformed call
  // end with its own code, and a scripted failure leaves no work folder behind.
  if (int code = scriptedStart("copype", line)) return code;
  if (args.size() < 2) {
    std::cerr << "ERROR: Usage: copype { amd64 | x86 | arm64 } <workingDirectory>\r\n";
    return 1;
  }
  const std::string arch = lower(args[0]);
  if (arch != "x86" && arch != "amd64" && arch != "arm64") {
    std::cerr << "ERROR: The following processor architecture was not found: " << args[0] << ".\r\n";
    return 1;
  }
  if (!std::getenv("WinPERoot")) {
    std::cerr << "ERROR: WinPERoot is not set. Run DandISetEnv.bat first.\r\n";
    return 1;
  }
  const std::string dest = hostOf(args[1]);
  std::error_code ec;
  if (dest.empty() || fs::exists(dest, ec)) {
    std::cerr << "ERROR: Destination directory exists: " << args[1] << ".\r\n";
    return 1;
  }
  fs::create_directories(dest + "/media/sources");
  fs::create_directories(dest + "/mount");
  // The image tree is built inside DEST only as input for the WIM. It is removed before rc is
  // looked at, so it goes away after a failed write too.
  const std::string tree = dest + "/.image";
  writeImageTree(tree, arch);
  int rc = makeWim(tree, dest + "/media/sources/boot.wim");
  fs::remove_all(tree, ec);
  if (rc != 0) {
    std::cerr << "ERROR: Failed to copy boot.wim: " << wimlib_get_error_string(static_cast<wimlib_error_code>(rc))
              << "\r\n";
    return 1;
  }
  std::string etfsboot(2048, '\0');
  etfsboot.replace(0, 20, "winsim El Torito BIOS");
  writeText(dest + "/fwfiles/etfsboot.com", etfsboot);
  writeText(dest + "/media/Boot/etfsboot.com", etfsboot);
  writeText(dest + "/media/Boot/BCD", std::string(8192, '\0'));
  writeText(dest + "/media/bootmgr", "winsim bootmgr\r\n");
  writeText(dest + "/media/EFI/Boot/bootx64.efi", "winsim EFI loader\r\n");
  std::string mkfsLog;
  // With -C mkfs.fat creates the file itself; the size counts 1024-byte blocks, so 1440 makes a
  // floppy image of 1474560 bytes. makewinpemedia later names the copy under media as the EFI boot
  // image of the ISO.
  if (run({"mkfs.fat", "-C", dest + "/fwfiles/efisys.bin", "1440"}, "", &mkfsLog) != 0) {
    std::cerr << mkfsLog << "ERROR: Failed to make efisys.bin\r\n";
    return 1;
  }
  // The calls above made EFI/Boot but not EFI/Microsoft/Boot, so this copy reports an error in ec
  // instead of throwing. The branch below then makes the folder and copies again.
  fs::copy_file(dest + "/fwfiles/efisys.bin", dest + "/media/EFI/Microsoft/Boot/efisys.bin",
                fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::create_directories(dest + "/media/EFI/Microsoft/Boot");
    fs::copy_file(dest + "/fwfiles/efisys.bin", dest + "/media/EFI/Microsoft/Boot/efisys.bin",
                  fs::copy_options::overwrite_existing);
  }
  std::cout << "\r\nSuccess\r\n";
  return 0;
}

// ---- devices.ini

struct CVolumeRef {
  // Doubles as the key for writing back: updateVolume changes the section of devices.ini named
  // here, such as "volume.usb" for the key "usb".
  std::string section;   // volume section
  int disk = -1;
  std::string diskPath;  // host file or device
  int64_t offset = 0, length = -1;
};

bool findVolume(const std::string& letter, CVolumeRef& ref) {
  auto table = CDeviceTable::current();
  // The letter comes without its colon and in upper case: "E" looks for the mount point "E:\". The
  // records belong to the table, which lives only in this function, so the values are copied into
  // ref.
  const CVolumeRecord* v = table->findVolumeByMountPoint(letter + ":\\");
  if (!v) return false;
  ref.section = "volume." + v->key;
  ref.disk = v->disk;
  ref.offset = v->offset;
  ref.length = v->length;
  // A volume on a listed disk is reached through that disk's path and its offset; one without a
  // disk record uses its own image file. With neither there is nothing to write to, and the volume
  // counts as not found.
  if (const CDiskRecord* d = table->findDisk(v->disk))
    ref.diskPath = d->path;
  else
    ref.diskPath = v->image;
  return !ref.diskPath.empty();
}

int64_t sizeOf(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Seeking to the end also gives the size of a block device, for which stat reports 0. A file
  // that cannot be opened gives -1.
  off_t end = ::lseek(fd, 0, SEEK_END);
  ::close(fd);
  return end;
}

// ---- makewinpemedia

int makeWinPEMedia(const std::vector<std::string>& args, const std::string& line) {
  if (int code = scriptedStart("makewinpemedia", line)) return code;
  std::string mode, work, target;
  std::vector<std::string> plain;
  for (const auto& a : args) {
    std::string l = lower(a);
    if (l == "/iso" || l == "/ufd") mode = l;
    else if (l == "/f" || l == "/y") continue;
    else plain.push_back(a);
  }
  if (mode.empty() || plain.size() < 2) {
    std::cerr << "ERROR: Usage: MakeWinPEMedia {/ufd | /iso} [/f] <workingDirectory> <destination>\r\n";
    return 1;
  }
  work = hostOf(plain[0]);
  target = plain[1];
  std::error_code ec;
  if (!fs::is_directory(work + "/media", ec)) {
    std::cerr << "ERROR: The following path does not contain a valid WinPE working directory: " << plain[0]
              << ".\r\n";
    return 1;
  }
  if (mode == "/iso") {
    std::string iso = hostOf(target);
    fs::remove(iso, ec);
    std::string log;
    // The boot files are named relative to the media folder, which becomes the root of the ISO.
    // The first entry boots on BIOS machines; -eltorito-alt-boot starts the second one, the FAT
    // image for EFI.
    int rc = run({"xorriso", "-as", "mkisofs", "-quiet", "-iso-level", "3", "-J", "-joliet-long", "-V", "WINPE",
                  "-b", "Boot/etfsboot.com", "-no-emul-boot", "-boot-load-size", "4", "-eltorito-alt-boot", "-e",
                  "EFI/Microsoft/Boot/efisys.bin", "-no-emul-boot", "-o", iso, work + "/media"},
                 "", &log);
    if (rc != 0) {
      std::cerr << log << "ERROR: Failed to create the ISO file " << target << ".\r\n";
      return 1;
    }
    std::cout << "\r\nCreating " << target << "...\r\n\r\nSuccess\r\n";
    return 0;
  }
  std::string letter = target.substr(0, 1);
  for (char& c : letter) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  CVolumeRef v;
  // The checks run left to right, and findVolume fills v only for a target shaped like "e:", whose
  // letter was raised to "E" above.
  if (target.size() < 2 || target[1] != ':' || !findVolume(letter, v)) {
    std::cerr << "ERROR: The destination drive " << target << " is not valid.\r\n";
    return 1;
  }
  // mtools reads "@@" and a number behind an image name as the byte offset of the file system: a
  // partition at 1 MiB gives "disk.img@@1048576".
  std::string image = v.diskPath + "@@" + std::to_string(v.offset);
  std::vector<std::string> copy{"mcopy", "-s", "-Q", "-o", "-i", image};
  // The entries of media are passed one by one, so they land in the root of the volume and not in
  // a folder named media. "::" stands for the image given with -i.
  for (const auto& e : fs::directory_iterator(work + "/media")) copy.push_back(e.path().string());
  copy.push_back("::/");
  std::string log;
  if (run(copy, "", &log) != 0) {
    std::cerr << log << "ERROR: Failed to copy files to " << target << ".\r\n";
    return 1;
  }
  std::cout << "\r\nSuccess\r\n";
  return 0;
}

// ---- dism

std::string switchValue(const std::string& arg) {
  // Cuts at the first colon only, so "/image:C:\mnt" keeps the drive colon and gives "C:\mnt".
  size_t colon = arg.find(':');
  return colon == std::string::npos ? std::string() : arg.substr(colon + 1);
}

int dism(const std::vector<std::string>& args, const std::string& line) {
  std::string op, image, packagePath, driver, destination, inputLocale;
  bool online = false;
  // Switches are recognised in lower case, but their values are cut from the argument as typed, so
  // paths and names keep their case.
  for (const auto& a : args) {
    std::string l = lower(a);
    if (l == "/online") online = true;
    else if (l.rfind("/image:", 0) == 0) image = switchValue(a);
    else if (l.rfind("/packagepath:", 0) == 0) packagePath = switchValue(a);
    else if (l.rfind("/driver:", 0) == 0) driver = switchValue(a);
    else if (l.rfind("/destination:", 0) == 0) destination = switchValue(a);
    else if (l.rfind("/set-inputlocale:", 0) == 0) op = "set-inputlocale", inputLocale = switchValue(a);
    else if (l == "/add-package" || l == "/add-driver" || l == "/export-driver" || l == "/get-intl") op = l.substr(1);
    else if (l == "/forceunsigned" || l == "/english") continue;
    else if (l.rfind("/", 0) == 0) op = "unknown:" + a;
  }
  std::cout << "\r\nDeployment Image Servicing and Management tool\r\nVersion: 10.0.22621.1\r\n\r\n";
  // Decided before scriptedStart, so a call without a known operation is neither recorded nor
  // scriptable. The 8 is the length of "unknown:", which leaves the switch as the user typed it.
  if (op.empty() || op.rfind("unknown:", 0) == 0) {
    std::cout << "Error: 87\r\n\r\nThe " << (op.empty() ? std::string("command") : op.substr(8))
              << " option is unknown.\r\n";
    return 87;
  }
  if (int code = scriptedStart("dism." + op, line)) return code;
  // Opened again only to read text= and source=; the call itself was already recorded in
  // scriptedStart.
  CToolScript script("kit");
  std::error_code ec;
  // hostOf would turn a missing /Image into the working folder, so the empty case is kept empty
  // here and ends in error 50 unless /Online is given.
  std::string mount = image.empty() ? std::string() : hostOf(image);
  if (!online && (mount.empty() || !fs::is_directory(mount + "/windows", ec))) {
    std::cout << "Error: 50\r\n\r\nNo mounted image was found at " << image << ".\r\n";
    return 50;
  }
  if (op == "get-intl") {
    std::cout << script.value("dism.get-intl", "text", 0,
                              "Reporting online international settings.\r\n\r\nDefault system UI language : "
                              "en-US\r\nSystem locale : en-US\r\nDefault time zone : W. Europe Standard "
                              "Time\r\nActive keyboard(s) : 0409:00000409\r\nKeyboard layered driver : PC/AT "
                              "Enhanced Keyboard (101/102-Key)\r\n");
  } else if (op == "export-driver") {
    std::string source = script.value("dism.export-driver", "source", 0, "");
    std::string dest = hostOf(destination);
    if (dest.empty() || !fs::is_directory(dest, ec)) {
      std::cout << "Error: 3\r\n\r\nThe system cannot find the path specified.\r\n";
      return 3;
    }
    // An empty source= means there are no drivers to export. ec is then still clear from the
    // passed folder check, and the call succeeds without copying.
    if (!source.empty()) fs::copy(source, dest, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
      std::cout << "Error: 5\r\n\r\nAccess is denied.\r\n";
      return 5;
    }
  } else if (op == "add-package") {
    std::string package = hostOf(packagePath);
    if (package.empty() || !fs::is_regular_file(package, ec)) {
      std::cout << "Error: 2\r\n\r\nAn error occurred trying to open - " << packagePath << "\r\n";
      return 2;
    }
    // The package is not unpacked; only a manifest with its name marks it as installed.
    // "WinPE-WMI.cab" leaves "WinPE-WMI.mum" in servicing/Packages.
    std::string name = fs::path(package).stem().string();
    writeText(mount + "/windows/servicing/Packages/" + name + ".mum", "<assembly name=\"" + name + "\"/>\r\n");
  } else if (op == "add-driver") {
    std::string inf = hostOf(driver);
    if (inf.empty() || !fs::is_regular_file(inf, ec)) {
      std::cout << "Error: 2\r\n\r\nThe system cannot find the file specified.\r\n";
      return 2;
    }
    // One lower-case name serves as both folder and file, so "Net.INF" ends up as
    // FileRepository/net.inf/net.inf whatever case the caller used.
    std::string name = lower(fs::path(inf).filename().string());
    fs::path store = fs::path(mount) / "windows/system32/DriverStore/FileRepository" / name;
    fs::create_directories(store);
    fs::copy_file(inf, store / name, fs::copy_options::overwrite_existing, ec);
  } else if (op == "set-inputlocale") {
    writeText(mount + "/windows/system32/config/inputlocale.txt", inputLocale + "\r\n");
  }
  std::cout << "\r\nThe operation completed successfully.\r\n";
  return 0;
}

// ---- diskpart

struct CDiskpart {
  CVolumeRef volume;   // the selected volume
  bool selected = false;
  // In bytes. select volume also fills these from devices.ini, so format works on an existing
  // partition when the script creates none.
  int64_t partitionOffset = -1, partitionLength = -1;  // after create partition
};

std::string trim(const std::string& s) { return trimBlanks(s); }

// Meant for "return diskpartFail(...)": the first failing command ends the whole script with 4,
// while the changes of the commands before it stay.
int diskpartFail(const std::string& message) {
  std::cout << "\r\n" << message << "\r\n";
  return 4;
}

void updateVolume(const CDiskpart& d, const std::string& key, const std::string& value) {
  const std::string file = machineRootFile("devices.ini");
  // The file is loaded and saved for each single key, so the other sections and earlier changes
  // are carried along. The copy in d.volume is not refreshed; commands that need the new place of
  // the partition read partitionOffset and partitionLength.
  CIniFile ini = CIniFile::load(file);
  ini.set(d.volume.section, key, value);
  ini.save(file);
}

int diskpart(const std::vector<std::string>& args, const std::string& line) {
  if (int code = scriptedStart("diskpart", line)) return code;
  std::string script;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (lower(args[i]) == "/s") script = args[i + 1];
  if (script.empty()) {
    std::cerr << "diskpart of the simulated machine runs scripts only (/s)\r\n";
    return 1;
  }
  std::ifstream in(hostOf(script), std::ios::binary);
  if (!in) return 3;
  std::cout << "\r\nMicrosoft DiskPart version 10.0.22621.1\r\n";
  // Scripts are read in the ANSI code page.
  std::ostringstream ss;
  ss << in.rdbuf();
  std::u16string text = MultiByteToWideChar(1252, ss.str());
  std::string utf8;
  // One byte of the code page gives one character, and what is not ASCII becomes '?': a label
  // "Büro" arrives as "B?ro".
  for (char16_t c : text) utf8 += c < 0x80 ? static_cast<char>(c) : '?';
  CDiskpart d;
  std::istringstream lines(utf8);
  std::string raw;
  while (std::getline(lines, raw)) {
    std::string cmd = trim(raw);
    if (cmd.empty() || cmd[0] == ';' || lower(cmd).rfind("rem", 0) == 0) continue;
    // l serves for matching and cmd for values. Lowering ASCII letters keeps the length, so a
    // position found in l is also right in cmd.
    std::string l = lower(cmd);
    std::cout << "\r\nDISKPART> " << cmd << "\r\n";
    if (l.rfind("select volume ", 0) == 0) {
      std::string letter = trim(cmd.substr(14)).substr(0, 1);
      for (char& c : letter) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!findVolume(letter, d.volume))
        return diskpartFail("The volume you selected is not valid or does not exist.");
      d.selected = true;
      d.partitionOffset = d.volume.offset;
      d.partitionLength = d.volume.length;
      std::cout << "\r\nVolume " << letter << " is the selected volume.\r\n";
    } else if (!d.selected) {
      return diskpartFail("There is no volume selected.\r\nPlease select a volume and try again.");
    } else if (l == "clean") {
      // diskpart's clean wipes the first and the last megabyte.
      int64_t size = sizeOf(d.volume.diskPath);
      int fd = ::open(d.volume.diskPath.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || size < 0) return diskpartFail("DiskPart has encountered an error: Access is denied.");
      std::string zeros(1 << 20, '\0');
      ssize_t a = ::pwrite(fd, zeros.data(), zeros.size(), 0);
      // The last megabyte is wiped only on disks above 2 MiB, so the two stretches cannot overlap.
      // For 8 MiB the second write starts at 7340032. This end matters because GPT keeps its
      // backup table there.
      ssize_t b = size > (2 << 20) ? ::pwrite(fd, zeros.data(), zeros.size(), size - (1 << 20)) : 0;
      ::fsync(fd);
      ::close(fd);
      if (a < 0 || b < 0) return diskpartFail("DiskPart has encountered an error: The device is not ready.");
      // Asks the kernel to forget the old partitions. The exit code is ignored because a disk may
      // be a plain image file, for which the request does not apply.
      run({"blockdev", "--rereadpt", d.volume.diskPath}, "", nullptr);
      // A cleaned volume loses its drive letter: findVolume does not find it by that letter again
      // until assign writes a new mount point. This script goes on with the selection it holds.
      updateVolume(d, "mount", "");
      std::cout << "\r\nDiskPart succeeded in cleaning the disk.\r\n";
    } else if (l == "convert mbr") {
      std::string log;
      if (run({"sfdisk", "--no-reread", "-q", d.volume.diskPath}, "label: dos\n", &log) != 0)
        return diskpartFail("DiskPart has encountered an error: " + log);
      std::cout << "\r\nDiskPart successfully converted the selected disk to MBR format.\r\n";
    } else if (l.rfind("create partition primary", 0) == 0) {
      int64_t sizeMB = -1;
      size_t at = l.find("size=");
      if (at != std::string::npos) sizeMB = std::stoll(l.substr(at + 5));
      std::string partition = "start=2048, type=c";
      // sfdisk counts 512-byte sectors, 2048 to the MiB: size=100 becomes 204800. Without a size
      // the partition takes the rest of the disk.
      if (sizeMB > 0) partition += ", size=" + std::to_string(sizeMB * 2048);
      std::string log;
      if (run({"sfdisk", "-q", "--no-reread", "--append", d.volume.diskPath}, partition + "\n", &log) != 0)
        return diskpartFail("Virtual Disk Service error:\r\nThere is not enough usable space for this operation.\r\n" + log);
      run({"blockdev", "--rereadpt", d.volume.diskPath}, "", nullptr);
      // Must match start=2048 above: 2048 sectors of 512 bytes are 1048576. On a 64 MiB disk
      // without size= the length is 67108864 - 1048576 = 66060288.
      d.partitionOffset = 2048LL * 512;
      int64_t disk = sizeOf(d.volume.diskPath);
      d.partitionLength = sizeMB > 0 ? sizeMB << 20 : disk - d.partitionOffset;
      updateVolume(d, "offset", std::to_string(d.partitionOffset));
      updateVolume(d, "length", std::to_string(d.partitionLength));
      std::cout << "\r\nDiskPart succeeded in creating the specified partition.\r\n";
    } else if (l.rfind("format", 0) == 0) {
      std::string label = "NEW VOLUME";
      size_t at = l.find("label=");
      if (at != std::string::npos) {
        std::string rest = cmd.substr(at + 6);
        // A quoted label runs to the closing quote, so label="MY USB" quick gives MY USB; an
        // unquoted one ends at the first blank.
        if (!rest.empty() && rest[0] == '"') label = rest.substr(1, rest.find('"', 1) - 1);
        else label = rest.substr(0, rest.find(' '));
      }
      if (l.find("fs=fat32") == std::string::npos) return diskpartFail("The arguments specified for this command are not valid.");
      int64_t length = d.partitionLength > 0 ? d.partitionLength : sizeOf(d.volume.diskPath) - d.partitionOffset;
      std::string upper = label;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string log;
      // The units differ: hidden sectors and --offset count 512-byte sectors, the size counts KiB.
      // A 100 MiB partition at 1 MiB gives 2048, 2048 and 102400. FAT holds at most 11 label
      // characters, here in upper case, while devices.ini keeps the label as typed.
      int rc = run({"mkfs.fat", "-F", "32", "-n", upper.substr(0, 11), "-h", std::to_string(d.partitionOffset / 512),
                    "--offset", std::to_string(d.partitionOffset / 512), d.volume.diskPath,
                    std::to_string(length / 1024)},
                   "", &log);
      if (rc != 0) return diskpartFail("DiskPart has encountered an error: The parameter is incorrect.\r\n" + log);
      updateVolume(d, "filesystem", "FAT32");
      updateVolume(d, "label", label);
      std::cout << "\r\n  100 percent completed\r\n\r\nDiskPart successfully formatted the volume.\r\n";
    } else if (l.rfind("assign letter=", 0) == 0) {
      std::string letter = trim(cmd.substr(14)).substr(0, 1);
      for (char& c : letter) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // Written in the form "E:\", the one findVolume searches for, so a makewinpemedia call after
      // this script can reach the volume.
      updateVolume(d, "mount", letter + ":\\");
      std::cout << "\r\nDiskPart successfully assigned the drive letter or mount point.\r\n";
    } else if (l == "active") {
      std::string log;
      if (run({"sfdisk", "-q", "--no-reread", "--activate", d.volume.diskPath, "1"}, "", &log) != 0)
        return diskpartFail("The selected disk is not a fixed MBR disk.\r\nThe ACTIVE command can only be used on "
                            "fixed MBR disks.");
      std::cout << "\r\nDiskPart marked the current partition as active.\r\n";
    } else {
      return diskpartFail("The arguments specified for this command are not valid.");
    }
  }
  return 0;
}

}  // namespace

// Shares its name with the function that starts host programs; the argument types tell them apart.
int run(int argc, char** argv) {
  // The stub's leading word names the tool; the command line is the one
  // the simulated machine gave (program token first).
  if (argc < 2) {
    std::cerr << "usage: winsim_kit {copype|makewinpemedia|dism|diskpart} ...\n";
    return 1;
  }
  const std::string tool = argv[1];
  const std::string line = ownWindowsCommandLine(argc, argv);
  std::vector<std::string> args = splitWindowsCommandLine(line);
  // Drop the program token, and the tool word when the line names us
  // directly (a script's call of the stub with the word after it).
  if (!args.empty()) args.erase(args.begin());
  // For "copype.cmd amd64 C:\pe" the first erase already leaves the real arguments; for
  // "winsim_kit copype amd64 C:\pe" the tool word goes here. Either way the tools find their first
  // argument at index 0, and line still holds the full text for the call record.
  if (!args.empty() && lower(args[0]) == tool) args.erase(args.begin());
  if (tool == "copype") return copype(args, line);
  if (tool == "makewinpemedia") return makeWinPEMedia(args, line);
  if (tool == "dism") return dism(args, line);
  if (tool == "diskpart") return diskpart(args, line);
  std::cerr << "winsim_kit: unknown tool " << tool << "\n";
  return 1;
}

// The exit code passes as an unsigned 32-bit number, so a scripted -1 leaves as 0xFFFFFFFF.
int main(int argc, char** argv) { win::ExitProcess(static_cast<uint32_t>(run(argc, argv))); }
