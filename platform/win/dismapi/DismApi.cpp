// dismapi.dll of the simulated deployment kit.

#include "win/DismApi.h"

#include <wimlib.h>

#include <filesystem>
#include <string>

#include "WinText.h"
#include "win/Ini.h"
#include "win/MachineRoot.h"
#include "win/ServiceControl.h"
#include "win/ToolScript.h"

namespace {

namespace fs = std::filesystem;
using namespace win;

// Failure codes have the top bit set, so the cast makes them negative, and hr < 0 is the failure
// test throughout. 0x80070057 becomes -2147024809.
constexpr int32_t S_OK = 0;
constexpr int32_t E_INVALIDARG = static_cast<int32_t>(0x80070057u);
constexpr int32_t E_FAIL = static_cast<int32_t>(0x80004005u);
constexpr int32_t ERROR_FILE_NOT_FOUND_HR = static_cast<int32_t>(0x80070002u);
constexpr int32_t DISMAPI_E_DISMAPI_NOT_INITIALIZED = static_cast<int32_t>(0xC0040001u);

// One flag for the whole process, not a count: after two DismInitialize calls a single
// DismShutdown clears it.
bool g_initialized = false;

// Optional string arguments may be null; they are logged as empty text.
std::string text(const char16_t* s) { return s ? utf16ToUTF8(s) : std::string(); }

// A host path (the platform form our callers use) or a Windows path.
std::string hostOf(const std::string& path) {
  return !path.empty() && path[0] == '/' ? path : hostPathOfWindowsPath(path);
}

// Mount records live in a file rather than in memory, so each call loads them afresh and must save
// its changes.
std::string mountsFile() { return machineRootFile("dism/mounts.ini"); }

// The scripted result of this call, after logging it.
int32_t scripted(const std::string& name, const std::string& args) {
  // The call is recorded first because the number that returns is needed to look up its result.
  // Base 0 lets a script write decimal or hex: "0x80070002" ends up as -2147024894, a failure.
  // With no scripted result the call counts as successful.
  CToolScript script("dism");
  int n = script.recordCall(name, args);
  auto v = script.value(name, "result", n);
  if (!v) return S_OK;
  return static_cast<int32_t>(std::stoul(*v, nullptr, 0));
}

// Passed to wimlib by address and kept on the caller's stack, so it must outlive the WIMStruct it
// was opened with.
struct CProgress {
  DISM_PROGRESS_CALLBACK callback;
  void* userData;
};

enum wimlib_progress_status onWimProgress(enum wimlib_progress_msg msg, union wimlib_progress_info* info,
                                          void* context) {
  auto* p = static_cast<CProgress*>(context);
  if (!p->callback) return WIMLIB_PROGRESS_STATUS_CONTINUE;
  // Byte counts are shifted down to KiB to fit the callback's 32-bit arguments: 6 GiB, 6442450944
  // bytes, is reported as 6291456. Other messages are ignored, and the callback has no way to stop
  // the operation.
  if (msg == WIMLIB_PROGRESS_MSG_EXTRACT_STREAMS) {
    p->callback(static_cast<uint32_t>(info->extract.completed_bytes >> 10),
                static_cast<uint32_t>(info->extract.total_bytes >> 10), p->userData);
  } else if (msg == WIMLIB_PROGRESS_MSG_WRITE_STREAMS) {
    p->callback(static_cast<uint32_t>(info->write_streams.completed_bytes >> 10),
                static_cast<uint32_t>(info->write_streams.total_bytes >> 10), p->userData);
  }
  return WIMLIB_PROGRESS_STATUS_CONTINUE;
}

// Removes the contents but keeps the folder itself, which a later DismMountImage requires to
// exist.
void emptyFolder(const std::string& host) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(host, ec)) fs::remove_all(e.path(), ec);
}

// Compares the path text without regard to ASCII case, so "C:\Mount" finds "c:\mount", but another
// spelling of the same folder does not match. An empty result means no record.
std::string sectionOfMount(const CIniFile& mounts, const std::string& mountPath) {
  for (const auto& s : mounts.sections())
    if (s.name.rfind("mount.", 0) == 0)
      for (const auto& e : s.entries)
        if (equalsNoCaseASCII(e.key, "path") && equalsNoCaseASCII(e.value, mountPath)) return s.name;
  return std::string();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t DismInitialize(int logLevel, const char16_t* logFilePath,
                                                              const char16_t* scratchDirectory) {
  int32_t hr = scripted("DismInitialize", std::to_string(logLevel) + " " + text(logFilePath) + " " +
                                               text(scratchDirectory));
  // A scripted failure leaves the flag as it was, so mounting and unmounting stay refused if they
  // were before.
  if (hr >= 0) g_initialized = true;
  return hr;
}

__attribute__((visibility("default"))) int32_t DismShutdown() {
  int32_t hr = scripted("DismShutdown", "");
  if (hr >= 0) g_initialized = false;
  return hr;
}

__attribute__((visibility("default"))) int32_t DismCleanupMountpoints() {
  int32_t hr = scripted("DismCleanupMountpoints", "");
  if (hr < 0) return hr;
  // Records whose folder is gone or empty are stale.
  CIniFile mounts = CIniFile::load(mountsFile());
  // Names are gathered first so that the section list isn't changed while it is being walked.
  std::vector<std::string> stale;
  for (const auto& s : mounts.sections()) {
    std::string host = hostOf(mounts.get(s.name, "path", ""));
    std::error_code ec;
    if (host.empty() || !fs::exists(host, ec) || fs::is_empty(host, ec)) stale.push_back(s.name);
  }
  for (const auto& s : stale) mounts.removeSection(s);
  mounts.save(mountsFile());
  return S_OK;
}

__attribute__((visibility("default"))) int32_t DismMountImage(const char16_t* imageFilePath,
                                                              const char16_t* mountPath, uint32_t imageIndex,
                                                              const char16_t* imageName, int imageIdentifier,
                                                              uint32_t flags, void*, DISM_PROGRESS_CALLBACK progress,
                                                              void* userData) {
  const std::string image = text(imageFilePath), mount = text(mountPath);
  // The call is logged before any check, so refused calls show up too. A scripted failure returns
  // here with nothing touched; a scripted success still goes through the real work below and its
  // checks.
  int32_t hr = scripted("DismMountImage", image + " " + mount + " " + std::to_string(imageIndex) + " " +
                                              text(imageName) + " " + std::to_string(imageIdentifier) + " " +
                                              std::to_string(flags));
  if (hr < 0) return hr;
  if (!g_initialized) return DISMAPI_E_DISMAPI_NOT_INITIALIZED;
  // Only image 1, chosen by index, is accepted; imageName serves the log alone.
  if (imageIdentifier != DismImageIndex || imageIndex != 1) return E_INVALIDARG;
  const std::string hostImage = hostOf(image), hostMount = hostOf(mount);
  std::error_code ec;
  if (hostImage.empty() || !fs::is_regular_file(hostImage, ec)) return ERROR_FILE_NOT_FOUND_HR;
  if (hostMount.empty() || !fs::is_directory(hostMount, ec)) return ERROR_FILE_NOT_FOUND_HR;
  CIniFile mounts = CIniFile::load(mountsFile());
  if (!sectionOfMount(mounts, mount).empty()) return static_cast<int32_t>(0xC1420127u);  // already mounted
  WIMStruct* wim = nullptr;
  CProgress p{progress, userData};
  if (wimlib_open_wim_with_progress(hostImage.c_str(), 0, &wim, &onWimProgress, &p) != 0) return E_FAIL;
  // Mounting is a plain extraction into the folder, so edits there reach the image file only
  // through a commit in DismUnmountImage.
  int rc = wimlib_extract_image(wim, 1, hostMount.c_str(), 0);
  // Freed before rc is tested, so both outcomes release it.
  wimlib_free(wim);
  if (rc != 0) {
    emptyFolder(hostMount);
    return E_FAIL;
  }
  // Takes the lowest free number: with mount.1 and mount.3 present, the new record is mount.2.
  int n = 1;
  while (mounts.findSection("mount." + std::to_string(n))) ++n;
  const std::string section = "mount." + std::to_string(n);
  // Written only after extraction succeeded. The path is stored as the caller gave it, since
  // sectionOfMount compares that text.
  mounts.set(section, "path", mount);
  mounts.set(section, "image", image);
  mounts.save(mountsFile());
  if (progress) progress(100, 100, userData);
  return S_OK;
}

#ifndef WINSIM_DISM_WITHOUT_UNMOUNT
__attribute__((visibility("default"))) int32_t DismUnmountImage(const char16_t* mountPath, uint32_t flags, void*,
                                                                DISM_PROGRESS_CALLBACK progress, void* userData) {
  const std::string mount = text(mountPath);
  int32_t hr = scripted("DismUnmountImage", mount + " " + std::to_string(flags));
  if (hr < 0) return hr;
  if (!g_initialized) return DISMAPI_E_DISMAPI_NOT_INITIALIZED;
  CIniFile mounts = CIniFile::load(mountsFile());
  const std::string section = sectionOfMount(mounts, mount);
  if (section.empty()) return static_cast<int32_t>(0xC1420126u);  // not mounted
  const std::string hostMount = hostOf(mount);
  const std::string hostImage = hostOf(mounts.get(section, "image", ""));
  // Flags are compared as a whole value, and an unknown one returns before the folder or record is
  // changed. Discarding never opens the image file.
  if (flags == DISM_COMMIT_IMAGE) {
    WIMStruct* wim = nullptr;
    CProgress p{progress, userData};
    if (wimlib_open_wim_with_progress(hostImage.c_str(), WIMLIB_OPEN_FLAG_WRITE_ACCESS, &wim, &onWimProgress, &p) != 0)
      return E_FAIL;
    const wimlib_tchar* name = wimlib_get_image_name(wim, 1);
    // Copied because the name belongs to the WIMStruct and would not survive deleting the image.
    std::string imageName = name ? name : "Microsoft Windows PE";
    int rc = wimlib_delete_image(wim, 1);
    if (rc == 0) rc = wimlib_add_image(wim, hostMount.c_str(), imageName.c_str(), nullptr, 0);
    // Deleting and adding change only the opened WIMStruct; this step writes the file. The rebuild
    // flag rewrites it in full instead of appending, so data of the deleted image doesn't stay
    // behind.
    if (rc == 0) rc = wimlib_overwrite(wim, WIMLIB_WRITE_FLAG_REBUILD, 1);
    wimlib_free(wim);
    // Returning here keeps the folder and its record, so the edits survive a failed commit and the
    // unmount can be tried again.
    if (rc != 0) return E_FAIL;
  } else if (flags != DISM_DISCARD_IMAGE) {
    return E_INVALIDARG;
  }
  // Reached only after a finished commit or a discard, because this destroys the edited files.
  emptyFolder(hostMount);
  mounts.removeSection(section);
  mounts.save(mountsFile());
  if (progress) progress(100, 100, userData);
  return S_OK;
}
#endif

}  // extern "C"
