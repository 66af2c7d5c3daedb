#pragma once
// Writes the rescue system's ISO image onto a disc with the image
// mastering API, lists the disc recorders and tells whether the disc in
// one can be written; the data writer's progress becomes progress events
// within the burner's range. burn blocks its caller; progress arrives on
// whatever thread the API notifies from. The burner ends its two event
// connections before it goes, so no notification reaches a gone burner.

#include <memory>
#include <utility>
#include <vector>

#include "basq/Base.h"
#include "hgwy/RMBConfiguration.h"
#include "win/ImageMastering.h"

namespace RescueMediaBuilderLibrary {

class Creator;
class Burner;

struct BurnDeviceEntry {
  basq::String name;  // "E: [product]"
  basq::String id;    // the recorder's unique identifier
};

class IBurner {
 public:
  virtual ~IBurner() = default;
  virtual std::vector<BurnDeviceEntry> listDevices() = 0;
  virtual RescueBuildResult selectDevice(const basq::String& uniqueId) = 0;
  virtual RescueBuildResult selectDevice(const BurnDeviceEntry& entry) = 0;
  virtual bool isMediaOk() = 0;
  // 0 no answer, 1 writable, 2 invalid or unsupported.
  virtual int getMediaStatus() = 0;
};

class DiscMasterObserver : public win::DDiscMaster2Events {
 public:
  explicit DiscMasterObserver(Burner* burner) : m_burner(burner) {}
  win::HRESULT NotifyDeviceAdded(win::CUnknown*, const std::u16string&) override { return win::E_NOTIMPL; }
  win::HRESULT NotifyDeviceRemoved(win::CUnknown*, const std::u16string&) override { return win::E_NOTIMPL; }

 private:
  Burner* m_burner;  // not owned
};

class DiscFormatObserver : public win::DDiscFormat2DataEvents {
 public:
  explicit DiscFormatObserver(Burner* burner) : m_burner(burner) {}
  win::HRESULT Update(win::CUnknown* object, win::CUnknown* progress) override;

 private:
  Burner* m_burner;  // not owned
};

class Burner : public IBurner {
 public:
  // owner null: the burner works for itself.
  Burner(Creator* owner, IEventListener* listener, std::pair<double, double> progressRange);
  ~Burner() override;
  Burner(const Burner&) = delete;
  Burner& operator=(const Burner&) = delete;

  RescueBuildResult initialize();
  std::vector<BurnDeviceEntry> listDevices() override;
  RescueBuildResult selectDevice(const basq::String& uniqueId) override;
  RescueBuildResult selectDevice(const BurnDeviceEntry& entry) override { return selectDevice(entry.id); }
  bool isMediaOk() override { return getMediaStatus() == 1; }
  int getMediaStatus() override;
  // Deletes the image file when done.
  RescueBuildResult burn(const basq::String& imageFile);
  void onWriteProgress(int action, int32_t totalTime, int32_t elapsedTime);

 private:
  void releaseSelection();
  void disconnectMaster();

  win::IDiscMaster2* m_discMaster = nullptr;
  win::IDiscRecorder2* m_recorder = nullptr;
  win::IDiscFormat2Data* m_dataWriter = nullptr;
  DiscFormatObserver* m_formatObserver = nullptr;
  DiscMasterObserver* m_masterObserver = nullptr;
  win::DWORD m_masterCookie = 0, m_formatCookie = 0;
  Creator* m_owner;
  basq::P<IEventListener> m_listener;
  std::pair<double, double> m_progressRange;
};

// A burner alone (range 0 to 1), initialised; none when that failed.
std::pair<RescueBuildResult, std::shared_ptr<Burner>> makeBurner(IEventListener* listener);

}  // namespace RescueMediaBuilderLibrary
