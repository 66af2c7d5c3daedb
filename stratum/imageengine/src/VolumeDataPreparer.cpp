/*
 * Converts grains into their prepared form ahead of the writer, spreading each block over one
 * worker per grain preparer. The result goes into the grain's aux buffer, where an empty buffer
 * tells later stages that only the raw data exists. Packets other than volume data pass through
 * unchanged and in order.
 */
#include "strx/VolumeDataPreparer.h"

#include "BlockWorkers.h"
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
  // A full zero grain is prepared once, for index 0, and copied later. If the preparer declines,
  // the empty buffer records that.
  if (!m_preparers[0]->prepareGrainData(zeros.getData(), int32_t(zeros.getUsed()), 0, m_preparedZeroGrain))
    m_preparedZeroGrain.setUsed(0);
  // Each worker has its own preparer, so a preparer is not called by two workers at once unless
  // the list holds it twice.
  m_workers = std::make_unique<CBlockWorkers>(m_preparers.size(), [this](size_t part, int32_t first, int32_t end) {
    prepareGrains(*m_preparers[part], *m_current, first, end);
  });
}

CVolumeDataPreparer::~CVolumeDataPreparer() { stop(true); }

void CVolumeDataPreparer::prepareGrains(IVolumeGrainPreparer& preparer, CVolumeData& block, int32_t first,
                                        int32_t end) {
  const int64_t firstIndex = block.getPosition() / m_grainSize;
  for (int32_t i = first; i < end; ++i) {
    CVolumeGrain& grain = *block.getGrain(i);
    if (grain.hasFlag(CVolumeGrain::flagSkipped)) continue;
    const int64_t index = firstIndex + i;
    basq::TBuffer<unsigned char>& aux = *grain.getPrepareAuxBuffer();
    const int32_t valid = grain.getValidGrainDataBytes();
    // The cached copy stands for a full grain, so a short zero grain is prepared like ordinary
    // data.
    if (grain.hasFlag(CVolumeGrain::flagZero) && valid == m_grainSize) {
      aux.assign(m_preparedZeroGrain.getData(), m_preparedZeroGrain.getUsed());
      // The copy was made for index 0 and has to be given the index of this grain.
      if (!aux.isEmpty()) preparer.patchGrainIndexInPreparedGrainData(aux, index);
    } else if (!preparer.prepareGrainData(grain.getGrainData(), valid, index, aux)) {
      // Clears whatever a declined attempt left behind, as the grist writer takes a non-empty aux
      // buffer for finished data.
      aux.setUsed(0);
    }
  }
}

void CVolumeDataPreparer::prepareVolumeData(CVolumeData& block) {
  // Shared with the workers for the length of the run, so only one block can be prepared at a
  // time.
  m_current = &block;
  m_workers->run(block.getGrainCount());
  m_current = nullptr;
}

void CVolumeDataPreparer::runImpl() {
  while (checkContinue()) {
    // Every wait of a stage lasts at most a second, so a stop is honoured within about a second.
    if (m_unpause && !m_unpause->wait(int64_t(1000))) continue;
    basq::P<CVolumeBackupPacket> packet = m_input->waitAndRemove(1000);
    if (!packet) continue;
    if (auto* block = dynamic_cast<CVolumeData*>(packet.get())) prepareVolumeData(*block);
    while (checkContinue())
      if (m_output->waitAndAdd(packet, 1000)) break;
  }
}

}  // namespace strx
