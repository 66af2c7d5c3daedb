#pragma once
// The Windows image mastering API (disc master, recorder, data writer,
// eraser and their events) over the disc recorders of devices.ini:
//
//   [recorder.NAME]  id=      the recorder's unique identifier
//                    product= its product identifier (as the drive gives
//                             it, blanks and all)
//                    mount=   (repeatable) its volume paths, "E:\"
//                    drive=   a libburn drive address: "stdio:/host/file"
//                             is a pseudo-drive whose file is the disc
//
// A pseudo-drive's disc: no file is no disc; a file without write
// permission bits is write protected; an empty one is blank; any other is
// an overwritable disc. Writing runs cdrskin on the drive (as root inside
// an unmapped user namespace, where cdrskin accepts pseudo-drives and the
// file's own permission bits apply) and reports its progress to the
// advised event sinks on the writing thread; erasing runs cdrskin's fast
// blank. imapi/control.ini scripts failures (win/ToolScript.h, tool
// "imapi"): [create.CLASS] result= for the factories (CLASS MsftDiscMaster2,
// MsftDiscRecorder2, MsftDiscFormat2Data, MsftDiscFormat2Erase),
// [CLASS.METHOD] result= for a call.
//
// Objects are reference counted (start at 1, Release deletes) as COM's
// are; connection points are reduced to Advise/Unadvise on the object.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "win/FileApi.h"
#include "win/SystemApi.h"

namespace win {

constexpr HRESULT S_OK = 0, S_FALSE = 1;
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u), E_NOTIMPL = static_cast<HRESULT>(0x80004001u),
                  E_FAIL = static_cast<HRESULT>(0x80004005u), E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_IMAPI_RECORDER_MEDIA_NO_MEDIA = static_cast<HRESULT>(0xC0AA0202u);
constexpr HRESULT E_IMAPI_RECORDER_MEDIA_WRITE_PROTECTED = static_cast<HRESULT>(0xC0AA0209u);
constexpr HRESULT E_IMAPI_RECORDER_INVALID_MODE_PARAMETERS = static_cast<HRESULT>(0xC0AA0301u);
constexpr HRESULT E_IMAPI_DF2DATA_WRITE_IN_PROGRESS = static_cast<HRESULT>(0xC0AA0400u);
constexpr HRESULT E_IMAPI_RECORDER_REQUIRED = static_cast<HRESULT>(0xC0AA0403u);
constexpr HRESULT HRESULT_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);

// IMAPI_FORMAT2_DATA_MEDIA_STATE bits.
constexpr uint32_t IMAPI_FORMAT2_DATA_MEDIA_STATE_UNKNOWN = 0, IMAPI_FORMAT2_DATA_MEDIA_STATE_OVERWRITE_ONLY = 0x1,
                   IMAPI_FORMAT2_DATA_MEDIA_STATE_BLANK = 0x2, IMAPI_FORMAT2_DATA_MEDIA_STATE_APPENDABLE = 0x4,
                   IMAPI_FORMAT2_DATA_MEDIA_STATE_UNSUPPORTED_MASK = 0xFC00,
                   IMAPI_FORMAT2_DATA_MEDIA_STATE_WRITE_PROTECTED = 0x2000;
// IMAPI_FORMAT2_DATA_WRITE_ACTION
constexpr int IMAPI_FORMAT2_DATA_WRITE_ACTION_VALIDATING_MEDIA = 0, IMAPI_FORMAT2_DATA_WRITE_ACTION_WRITING_DATA = 4,
              IMAPI_FORMAT2_DATA_WRITE_ACTION_FINALIZATION = 5, IMAPI_FORMAT2_DATA_WRITE_ACTION_COMPLETED = 6;

class CUnknown {
 public:
  CUnknown() = default;
  CUnknown(const CUnknown&) = delete;
  CUnknown& operator=(const CUnknown&) = delete;
  virtual uint32_t AddRef() { return ++m_refs; }
  virtual uint32_t Release() {
    uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~CUnknown() = default;

 private:
  std::atomic<uint32_t> m_refs{1};
};

class IDiscRecorder2;
class IDiscFormat2Data;

// An opened image file (SHCreateStreamOnFileEx); deleted when the stream
// goes, if asked.
class IStream : public CUnknown {
 public:
  IStream(std::string hostPath, bool deleteOnRelease) : m_hostPath(std::move(hostPath)), m_delete(deleteOnRelease) {}
  const std::string& hostPath() const { return m_hostPath; }

 protected:
  ~IStream() override;

 private:
  std::string m_hostPath;
  bool m_delete;
};

constexpr DWORD STGM_READ = 0, STGM_SHARE_DENY_NONE = 0x40, STGM_DELETEONRELEASE = 0x04000000u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
HRESULT SHCreateStreamOnFileEx(const char16_t* file, DWORD mode, DWORD attributes, BOOL create, IStream* templ,
                               IStream** stream);

class DDiscMaster2Events : public CUnknown {
 public:
  virtual HRESULT NotifyDeviceAdded(CUnknown* object, const std::u16string& uniqueId) = 0;
  virtual HRESULT NotifyDeviceRemoved(CUnknown* object, const std::u16string& uniqueId) = 0;
};

class IDiscFormat2DataEventArgs : public CUnknown {
 public:
  virtual HRESULT get_CurrentAction(int* action) = 0;
  virtual HRESULT get_ElapsedTime(int32_t* seconds) = 0;
  virtual HRESULT get_RemainingTime(int32_t* seconds) = 0;
  virtual HRESULT get_TotalTime(int32_t* seconds) = 0;
};

class DDiscFormat2DataEvents : public CUnknown {
 public:
  // object: the data writer; progress: the event's arguments.
  virtual HRESULT Update(CUnknown* object, CUnknown* progress) = 0;
};

class IDiscMaster2 : public CUnknown {
 public:
  virtual HRESULT get_IsSupportedEnvironment(bool* supported) = 0;
  virtual HRESULT get_Count(int32_t* count) = 0;
  virtual HRESULT get_Item(int32_t index, std::u16string* uniqueId) = 0;
  virtual HRESULT Advise(DDiscMaster2Events* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
};

class IDiscRecorder2 : public CUnknown {
 public:
  virtual HRESULT InitializeDiscRecorder(const std::u16string& uniqueId) = 0;
  virtual HRESULT get_ProductId(std::u16string* productId) = 0;
  virtual HRESULT get_VolumePathNames(std::vector<std::u16string>* paths) = 0;
  virtual HRESULT get_ActiveDiscRecorder(std::u16string* uniqueId) = 0;
};

class IDiscFormat2Data : public CUnknown {
 public:
  virtual HRESULT put_Recorder(IDiscRecorder2* recorder) = 0;
  virtual HRESULT get_CurrentMediaStatus(uint32_t* state) = 0;
  virtual HRESULT put_ClientName(const std::u16string& name) = 0;
  // Blocks until written; progress goes to the advised sinks.
  virtual HRESULT Write(IStream* data) = 0;
  virtual HRESULT Advise(DDiscFormat2DataEvents* sink, DWORD* cookie) = 0;
  virtual HRESULT Unadvise(DWORD cookie) = 0;
};

class IDiscFormat2Erase : public CUnknown {
 public:
  virtual HRESULT put_Recorder(IDiscRecorder2* recorder) = 0;
  virtual HRESULT put_ClientName(const std::u16string& name) = 0;
  virtual HRESULT put_FullErase(bool full) = 0;
  virtual HRESULT EraseMedia() = 0;
};

// The classes, made as CoCreateInstance would (CLSCTX_ALL, then OleRun).
HRESULT createDiscMaster2(IDiscMaster2** object);
HRESULT createDiscRecorder2(IDiscRecorder2** object);
HRESULT createDiscFormat2Data(IDiscFormat2Data** object);
HRESULT createDiscFormat2Erase(IDiscFormat2Erase** object);

// Sinks that are advised now (tests check that a burner let go of them).
int getAdvisedSinkCount();

}  // namespace win
