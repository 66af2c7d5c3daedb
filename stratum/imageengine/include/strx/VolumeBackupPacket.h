#pragma once
// The packets that the stages of a volume backup hand each other, and the
// bounded queues between the stages.
//
// Every packet carries a sequence number: the reader numbers its blocks 0,
// 1, 2, ... and gives the end-of-stream packet the next number; a stage that
// drops blocks renumbers what it passes on, so the numbers each stage sees
// start at 0 and have no gaps. The writer handles packets strictly in
// number order.

#include <cstdint>

#include "basq/Base.h"
#include "basq/RecyclePool.h"
#include "basq/ThreadSafeQueue.h"

namespace strx {

// A packet of a pool goes back to it when its last reference goes (unless
// the pool holds its most idle items already); one without a pool is
// deleted.
class CVolumeBackupPacket : public basq::TRecycleItem<basq::CBase> {
 public:
  explicit CVolumeBackupPacket(basq::IRecyclePoolInternal* pool = nullptr) : TRecycleItem(pool) {}
  CVolumeBackupPacket(const CVolumeBackupPacket& o) = default;
  CVolumeBackupPacket& operator=(const CVolumeBackupPacket& o) = default;

  int64_t getSequenceNumber() const { return m_sequenceNumber; }
  void setSequenceNumber(int64_t n) { m_sequenceNumber = n; }

 private:
  int64_t m_sequenceNumber = 0;
};

// Follows the last block of a pass; belongs to no pool.
class CVolumeBackupEndOfStream : public CVolumeBackupPacket {
 public:
  explicit CVolumeBackupEndOfStream(int64_t sequenceNumber) { setSequenceNumber(sequenceNumber); }
};

class IVolumeBackupPacketQueue : public virtual basq::IBase {
 public:
  virtual int32_t getMaxItemCount() = 0;
  virtual int32_t getItemCount() = 0;
  // Reserve nothing: they only tell whether a slot or packet was there.
  virtual bool waitForFreeSlot(int32_t millis) = 0;
  // Fails when the queue is full.
  virtual void add(CVolumeBackupPacket* packet) = 0;
  virtual bool waitAndAdd(CVolumeBackupPacket* packet, int32_t millis) = 0;
  virtual bool waitForItem(int32_t millis) = 0;
  // Fails when the queue is empty.
  virtual basq::P<CVolumeBackupPacket> remove() = 0;
  // An empty pointer on time-out.
  virtual basq::P<CVolumeBackupPacket> waitAndRemove(int32_t millis) = 0;
  // Every wait, now and later, ends at once as a time-out: the stages of a
  // pipeline that stops see their stop without waiting out a second.
  virtual void interrupt() = 0;
};

// One producing and one consuming stage; holds a reference to each packet
// in it, so releasing the queue releases (or recycles) what it still holds.
class CVolumeBackupPacketQueue : public basq::TThreadSafeQueue<CVolumeBackupPacket>,
                                 public virtual IVolumeBackupPacketQueue {
 public:
  using Queue = basq::TThreadSafeQueue<CVolumeBackupPacket>;
  // Capacity at least 1.
  explicit CVolumeBackupPacketQueue(int32_t capacity) : Queue(capacity) {}

  int32_t getMaxItemCount() override { return Queue::getMaxItemCount(); }
  int32_t getItemCount() override { return Queue::getItemCount(); }
  bool waitForFreeSlot(int32_t millis) override { return Queue::waitForFreeSlot(millis); }
  void add(CVolumeBackupPacket* packet) override { Queue::add(packet); }
  bool waitAndAdd(CVolumeBackupPacket* packet, int32_t millis) override { return Queue::waitAndAdd(packet, millis); }
  bool waitForItem(int32_t millis) override { return Queue::waitForItem(millis); }
  basq::P<CVolumeBackupPacket> remove() override { return Queue::remove(); }
  basq::P<CVolumeBackupPacket> waitAndRemove(int32_t millis) override { return Queue::waitAndRemove(millis); }
  void interrupt() override { Queue::interrupt(); }
};

}  // namespace strx
