#include "hgwy/RMBLibraryBurner.h"

#include <algorithm>

#include "hgwy/RMBBatchRunner.h"

namespace RescueMediaBuilderLibrary {

namespace {

constexpr const char* kFile = "rescueMedia/src/rescueMedia/RMBLibraryBurner";

template <typename T>
void releaseInto(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

RescueBuildResult fromHresult(win::HRESULT hr, const char* context, int line) {
  return makeRescueBuildResultFromHresult(hr, context, line, kFile);
}

}  // namespace

win::HRESULT DiscFormatObserver::Update(win::CUnknown* object, win::CUnknown* progress) {
  if (!object || !progress) return win::E_POINTER;
  auto* args = dynamic_cast<win::IDiscFormat2DataEventArgs*>(progress);
  auto* writer = dynamic_cast<win::IDiscFormat2Data*>(object);
  if (args && writer) {
    int action = 0;
    int32_t total = 0, elapsed = 0, remaining = 0;
    args->get_CurrentAction(&action);
    args->get_TotalTime(&total);
    args->get_ElapsedTime(&elapsed);
    args->get_RemainingTime(&remaining);
    m_burner->onWriteProgress(action, total, elapsed);
  }
  return win::S_OK;
}

Burner::Burner(Creator* owner, IEventListener* listener, std::pair<double, double> progressRange)
    : m_owner(owner), m_listener(listener), m_progressRange(progressRange) {}

Burner::~Burner() {
  releaseSelection();
  disconnectMaster();
  releaseInto(m_discMaster);
}

void Burner::releaseSelection() {
  if (m_dataWriter && m_formatCookie) m_dataWriter->Unadvise(m_formatCookie);
  m_formatCookie = 0;
  releaseInto(m_recorder);
  releaseInto(m_dataWriter);
  releaseInto(m_formatObserver);
}

void Burner::disconnectMaster() {
  if (m_discMaster && m_masterCookie) m_discMaster->Unadvise(m_masterCookie);
  m_masterCookie = 0;
  releaseInto(m_masterObserver);
}

std::pair<RescueBuildResult, std::shared_ptr<Burner>> makeBurner(IEventListener* listener) {
  auto burner = std::make_shared<Burner>(nullptr, listener, std::pair<double, double>{0.0, 1.0});
  RescueBuildResult r = burner->initialize();
  if (r.failed) return {r, nullptr};
  return {r, burner};
}

RescueBuildResult Burner::initialize() {
  disconnectMaster();
  releaseInto(m_discMaster);
  if (win::HRESULT hr = win::createDiscMaster2(&m_discMaster); hr < 0)
    return fromHresult(hr, "Initializing Disc Burning system", __LINE__);
  bool supported = false;
  if (win::HRESULT hr = m_discMaster->get_IsSupportedEnvironment(&supported); hr < 0)
    return fromHresult(hr, "Querying burning environment", __LINE__);
  if (!supported) logWarningText("Burning is not supported! (Probably no CD/DVD Burning device available?");
  m_masterObserver = new DiscMasterObserver(this);
  if (win::HRESULT hr = m_discMaster->Advise(m_masterObserver, &m_masterCookie); hr < 0)
    return fromHresult(hr, "Initializing Burning system", __LINE__);
  return makeRescueBuildResultOk();
}

std::vector<BurnDeviceEntry> Burner::listDevices() {
  std::vector<BurnDeviceEntry> entries;
  int32_t count = 0;
  if (!m_discMaster || m_discMaster->get_Count(&count) < 0) return entries;
  for (int32_t i = 0; i < count; ++i) {
    std::u16string id;
    if (m_discMaster->get_Item(i, &id) < 0) break;
    win::IDiscRecorder2* recorder = nullptr;
    if (win::createDiscRecorder2(&recorder) != win::S_OK) continue;
    if (recorder->InitializeDiscRecorder(id) == win::S_OK) {
      std::u16string product;
      std::vector<std::u16string> paths;
      recorder->get_ProductId(&product);
      recorder->get_VolumePathNames(&paths);
      for (const auto& path : paths) {
        basq::String name = path;
        if (name.endsWith(u"\\")) name = name.left(name.size() - 1);
        entries.push_back({name + " [" + basq::String(product).trim() + "]", basq::String(id)});
      }
    }
    recorder->Release();
  }
  return entries;
}

RescueBuildResult Burner::selectDevice(const basq::String& uniqueId) {
  releaseSelection();
  win::IDiscRecorder2* recorder = nullptr;
  win::IDiscFormat2Data* writer = nullptr;
  auto fail = [&](win::HRESULT hr, int line) {
    releaseInto(recorder);
    releaseInto(writer);
    releaseSelection();
    return fromHresult(hr, "Selecting Burning device", line);
  };
  if (win::HRESULT hr = win::createDiscRecorder2(&recorder); hr < 0) return fail(hr, __LINE__);
  if (win::HRESULT hr = recorder->InitializeDiscRecorder(uniqueId.u16()); hr < 0) return fail(hr, __LINE__);
  if (win::HRESULT hr = win::createDiscFormat2Data(&writer); hr < 0) return fail(hr, __LINE__);
  if (win::HRESULT hr = writer->put_Recorder(recorder); hr < 0) return fail(hr, __LINE__);
  m_formatObserver = new DiscFormatObserver(this);
  if (win::HRESULT hr = writer->Advise(m_formatObserver, &m_formatCookie); hr < 0) return fail(hr, __LINE__);
  m_recorder = recorder;
  m_dataWriter = writer;
  return makeRescueBuildResultOk();
}

int Burner::getMediaStatus() {
  if (!m_recorder || !m_dataWriter) return 0;
  uint32_t state = 0;
  m_dataWriter->get_CurrentMediaStatus(&state);
  if (state == win::IMAPI_FORMAT2_DATA_MEDIA_STATE_UNKNOWN) return 0;
  if (state & win::IMAPI_FORMAT2_DATA_MEDIA_STATE_UNSUPPORTED_MASK) return 2;
  return 1;
}

RescueBuildResult Burner::burn(const basq::String& imageFile) {
  if (!m_recorder || !m_dataWriter) return makeRescueBuildResultFromError("No valid Burn device set", __LINE__, kFile);
  win::IStream* stream = nullptr;
  if (win::SHCreateStreamOnFileEx(imageFile.c_str(), win::STGM_READ | win::STGM_SHARE_DENY_NONE | win::STGM_DELETEONRELEASE,
                                  win::FILE_ATTRIBUTE_NORMAL, 0, nullptr, &stream) < 0)
    return makeRescueBuildResultFromError("Source image failed to open", __LINE__, kFile);
  const std::u16string client = u"TEST";
  win::IDiscFormat2Erase* eraser = nullptr;
  if (win::createDiscFormat2Erase(&eraser) >= 0) {
    if (eraser->put_Recorder(m_recorder) >= 0 && eraser->put_ClientName(client) >= 0 && eraser->put_FullErase(false) >= 0)
      eraser->EraseMedia();
    eraser->Release();
  }
  RescueBuildResult result = makeRescueBuildResultOk();
  if (win::HRESULT hr = m_dataWriter->put_ClientName(client); hr < 0)
    result = fromHresult(hr, "Burning media", __LINE__);
  else if (win::HRESULT hw = m_dataWriter->Write(stream); hw < 0)
    result = fromHresult(hw, "Burning media", __LINE__);
  stream->Release();
  return result;
}

void Burner::onWriteProgress(int, int32_t totalTime, int32_t elapsedTime) {
  const basq::String text = translateWithGlobalService("Burning disc");
  const auto [start, end] = m_progressRange;
  double value = -1;
  // A total time of 0 gives no fraction: "unknown" then.
  if (start != -1 && totalTime > 0)
    value = std::clamp(start + (end - start) * (static_cast<double>(elapsedTime) / totalTime), start, end);
  sendEvent(m_listener.get(), new ProgressEvent(value, text));
}

}  // namespace RescueMediaBuilderLibrary
