#pragma once
// What the online backup account reports about its chests.

#include <cstdint>

#include "basq/Array.h"
#include "basq/Base.h"
#include "basq/Stream.h"
#include "basq/String.h"

namespace strx {

class CChestStatus : public basq::CBase {
 public:
  CChestStatus() = default;
  CChestStatus(int64_t chestID, const basq::String& chestName, int64_t usedSpace)
      : m_chestID(chestID), m_chestName(chestName), m_usedSpace(usedSpace) {}
  CChestStatus(const CChestStatus&) = default;
  CChestStatus(CChestStatus&&) = default;
  CChestStatus& operator=(const CChestStatus&) = default;
  CChestStatus& operator=(CChestStatus&&) = default;
  ~CChestStatus() override = default;

  int64_t getChestID() const { return m_chestID; }
  void setChestID(int64_t id) { m_chestID = id; }
  basq::String getChestName() const { return m_chestName; }
  void setChestName(const basq::String& name) { m_chestName = name; }
  int64_t getUsedSpace() const { return m_usedSpace; }
  void setUsedSpace(int64_t space) { m_usedSpace = space; }

  bool operator==(const CChestStatus& o) const {
    return m_chestID == o.m_chestID && m_chestName == o.m_chestName && m_usedSpace == o.m_usedSpace;
  }
  bool operator!=(const CChestStatus& o) const { return !(*this == o); }

  // Version byte 1, int64 chest ID, name, int64 used space.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);
  // The fewest bytes a stored chest status takes.
  static constexpr int64_t kMinStoredSize = 1 + 8 + 4 + 8;

 private:
  int64_t m_chestID = -1;
  basq::String m_chestName;
  int64_t m_usedSpace = 0;
};

class CAccountStatus : public basq::CBase {
 public:
  CAccountStatus() = default;
  CAccountStatus(const CAccountStatus&) = default;
  CAccountStatus(CAccountStatus&&) = default;
  CAccountStatus& operator=(const CAccountStatus&) = default;
  CAccountStatus& operator=(CAccountStatus&&) = default;
  ~CAccountStatus() override = default;

  int64_t getTotalSpace() const { return m_totalSpace; }
  void setTotalSpace(int64_t space) { m_totalSpace = space; }
  basq::TArray<CChestStatus>& getChests() { return m_chests; }
  const basq::TArray<CChestStatus>& getChests() const { return m_chests; }
  // The sum of the chests' used spaces.
  int64_t getUsedSpace() const;

  bool operator==(const CAccountStatus& o) const { return m_totalSpace == o.m_totalSpace && m_chests == o.m_chests; }
  bool operator!=(const CAccountStatus& o) const { return !(*this == o); }

  // Version byte 1, int64 total space, int32 chest count, the chests.
  void store(basq::CDataOutStream& out) const;
  void load(basq::CDataInStream& in);

 private:
  int64_t m_totalSpace = 0;
  basq::TArray<CChestStatus> m_chests;
};

}  // namespace strx
