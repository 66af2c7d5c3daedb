#pragma once
// CIDCache: for services that address items by object ID, the IDs of the
// children of each parent folder ID, each with its own expiry, and whether
// an entry holds the folder's complete listing (then an absent name is
// known not to exist). In memory only; entries are never removed.
//
// Locks: the cache lock guards the parent map alone and is never held while
// an entry lock is taken. Each entry has its own lock; the
// _LockAlreadyHeld operations and getRawChildEntryMap expect the caller to
// hold it (a provider may hold it across a listing request, so other users
// of the folder wait instead of listing it again).

#include <cstdint>
#include <map>
#include <vector>

#include "basq/Base.h"
#include "basq/Map.h"
#include "basq/Mutex.h"
#include "basq/String.h"
#include "basq/Time.h"

namespace skyvault {

class CIDCache : public basq::CBase {
 public:
  enum MutexType : int32_t { mutexNormal = 0, mutexSemaphore = 1 };

  struct ChildEntry {
    explicit ChildEntry(const basq::String& id = basq::String(), basq::CTime expiry = basq::CTime::invalid())
        : id(id), expiry(expiry) {}
    basq::String id;     // an object ID or a marker
    basq::CTime expiry;  // no longer valid at and after this time
  };

  class CParentEntry : public basq::CBase {
   public:
    CParentEntry(basq::CTimeSpan lifetime, MutexType mutexType);
    // A copy shares the lock of its original.
    CParentEntry(const CParentEntry& o);
    CParentEntry& operator=(const CParentEntry& o);

    basq::P<basq::IMutex> getMutex() const { return m_mutex; }
    basq::TMap<basq::String, ChildEntry>& getRawChildEntryMap() { return m_children; }

    // Drops the children expired at `now` (the invalid time: the present)
    // and a completeness that has lapsed.
    void garbageCollect(basq::CTime now);
    void garbageCollect_LockAlreadyHeld(basq::CTime now);
    // The stored ID or marker, whatever its expiry; else "--" when complete,
    // empty when not.
    basq::String getChildIDWithoutExpirationCheck(const basq::String& name);
    basq::String getChildIDWithoutExpirationCheck_LockAlreadyHeld(const basq::String& name);
    // `infoTime` is when the answer was true; the invalid time: now.
    void storeChildID(const basq::String& name, const basq::String& id, basq::CTime infoTime);
    void storeChildID_LockAlreadyHeld(const basq::String& name, const basq::String& id, basq::CTime infoTime);
    void markChildDeleted(const basq::String& name, basq::CTime infoTime);
    void markChildUnknown(const basq::String& name);
    void markChildUnknown_LockAlreadyHeld(const basq::String& name);
    // After every listed child is stored: complete, and everything expires
    // one lifetime after `listingTime`.
    void setCompleteAndUpToDate(basq::CTime listingTime);
    void setCompleteAndUpToDate_LockAlreadyHeld(basq::CTime listingTime);

    bool isComplete() const { return m_complete; }
    // Names a listing found held by several objects (twin folders that a
    // lost answer to a folder's creation left): a path through one of them
    // looks for its next component in each.
    void addTwin_LockAlreadyHeld(const basq::String& name, const basq::String& id);
    // The IDs of the objects of the name, as listed; empty for one.
    std::vector<basq::String> getTwins_LockAlreadyHeld(const basq::String& name) const;

   private:
    basq::CTime expiryFrom(basq::CTime infoTime) const;

    basq::P<basq::IMutex> m_mutex;
    basq::CTimeSpan m_lifetime;
    basq::TMap<basq::String, ChildEntry> m_children;
    bool m_complete = false;
    basq::CTime m_completeUntil;
    std::map<basq::String, std::vector<basq::String>> m_twins;
  };

  static basq::String getDeletedID() { return "--"; }
  static basq::String getCreatingID() { return "-c-"; }
  static basq::String getBrokenID() { return "-x-"; }
  static bool isValidID(const basq::String& id, bool allowEmpty);

  CIDCache(basq::CTimeSpan lifetime, MutexType mutexType);

  // Created empty on first request; throws CInvalidArgError for a marker.
  basq::P<CParentEntry> getParentEntry(const basq::String& parentID);
  basq::String getUpToDateChildID(const basq::String& parentID, const basq::String& name, basq::CTime now);
  void storeChildID(const basq::String& parentID, const basq::String& name, const basq::String& id);
  void markChildDeleted(const basq::String& parentID, const basq::String& name);
  void markChildUnknown(const basq::String& parentID, const basq::String& name);

 private:
  MutexType m_mutexType;
  basq::CMutex m_mutex;
  basq::CTimeSpan m_lifetime;
  basq::TMap<basq::String, basq::P<CParentEntry>> m_parents GUARDED_BY(m_mutex);
};

}  // namespace skyvault
