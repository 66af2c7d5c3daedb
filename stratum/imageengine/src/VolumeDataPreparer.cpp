#include "strx/VolumeDataPreparer.h"

#include <utility>

#include "basq/Error.h"

namespace strx {

CVolumeDataPreparer::CVolumeDataPreparer(IVolumeBackupPacketQueue* input, IVolumeBackupPacketQueue* output,
                                         const std::vector<basq::P<IVolumeGrainPreparer>>& grainPreparers,
                                         basq::CSignal* unpause, int32_t grainSize)
    : m_input(input), m_output(output), m_preparers(grainPreparers), m_unpause(unpause), m_grainSize(grainSize) {
  setThreadName(u"strx.volumeDataPreparer");
  if (grainSize % 512 != 0)
    throw basq::CInvalidArgError("CVolumeDataPreparer constructor", "grainSize must be a multiple of 512");
  if (m_preparers.empty() || !m_preparers[0])
    throw basq::CInvalidArgError("CVolumeDataPreparer constructor", "a grain preparer is needed");
  basq::TBuffer<unsigned char> zeros(size_t(grainSize > 0 ? grainSize : 0));
  if (!m_preparers[0]->prepareGrainData(zeros.getData(), int32_t(zeros.getUsed()), 0, m_preparedZeroGrain))
    m_preparedZeroGrain.setUsed(0);
  m_helperErrors.resize(m_preparers.size());
  for (size_t i = 1; i < m_preparers.size(); ++i) m_helpers.emplace_back([this, i] { helperMain(i); });
}

CVolumeDataPreparer::~CVolumeDataPreparer() {
  stop(true);
  {
    std::lock_guard<std::mutex> l(m_helperMutex);
    m_quit = true;
  }
  m_helperWake.notify_all();
  for (auto& t : m_helpers) t.join();
}

void CVolumeDataPreparer::prepareGrains(IVolumeGrainPreparer& preparer, CVolumeData& block, int32_t first,
                                        int32_t end) {
  const int64_t firstIndex = block.getPosition() / m_grainSize;
  for (int32_t i = first; i < end; ++i) {
    CVolumeGrain& grain = *block.getGrain(i);
    if (grain.hasFlag(CVolumeGrain::flagSkipped)) continue;
    const int64_t index = firstIndex + i;
    basq::TBuffer<unsigned char>& aux = *grain.getPrepareAuxBuffer();
    const int32_t valid = grain.getValidGrainDataBytes();
    if (grain.hasFlag(CVolumeGrain::flagZero) && valid == m_grainSize) {
      aux.assign(m_preparedZeroGrain.getData(), m_preparedZeroGrain.getUsed());
      if (!aux.isEmpty()) preparer.patchGrainIndexInPreparedGrainData(aux, index);
    } else if (!preparer.prepareGrainData(grain.getGrainData(), valid, index, aux)) {
      aux.setUsed(0);
    }
  }
}

void CVolumeDataPreparer::prepareVolumeData(CVolumeData& block) {
  const int32_t n = block.getGrainCount();
  const size_t parts = m_preparers.size();
  if (parts == 1 || n < 2) {
    prepareGrains(*m_preparers[0], block, 0, n);
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_helperMutex);
    m_helperBlock = &block;
    m_pending = parts - 1;
    ++m_generation;
  }
  m_helperWake.notify_all();
  std::exception_ptr own;
  try {
    prepareGrains(*m_preparers[0], block, 0, int32_t(int64_t(n) / int64_t(parts)));
  } catch (...) {
    own = std::current_exception();
  }
  std::unique_lock<std::mutex> l(m_helperMutex);
  m_helperDone.wait(l, [&] { return m_pending == 0; });
  m_helperBlock = nullptr;
  if (own) std::rethrow_exception(own);
  for (auto& e : m_helperErrors)
    if (e) std::rethrow_exception(std::exchange(e, nullptr));
}

void CVolumeDataPreparer::helperMain(size_t index) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> l(m_helperMutex);
  for (;;) {
    m_helperWake.wait(l, [&] { return m_quit || m_generation != seen; });
    if (m_quit) return;
    seen = m_generation;
    CVolumeData* block = m_helperBlock;
    l.unlock();
    const int64_t n = block->getGrainCount(), parts = int64_t(m_preparers.size());
    try {
      prepareGrains(*m_preparers[index], *block, int32_t(n * int64_t(index) / parts),
                    int32_t(n * int64_t(index + 1) / parts));
    } catch (...) {
      m_helperErrors[index] = std::current_exception();
    }
    l.lock();
    if (--m_pending == 0) m_helperDone.notify_all();
  }
}

void CVolumeDataPreparer::runImpl() {
  while (checkContinue()) {
    if (m_unpause && !m_unpause->wait(int64_t(1000))) continue;
    basq::P<CVolumeBackupPacket> packet = m_input->waitAndRemove(1000);
    if (!packet) continue;
    if (auto* block = dynamic_cast<CVolumeData*>(packet.get())) prepareVolumeData(*block);
    while (checkContinue())
      if (m_output->waitAndAdd(packet, 1000)) break;
  }
}

}  // namespace strx
