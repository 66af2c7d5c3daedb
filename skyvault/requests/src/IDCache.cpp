/*
 * Caches, per parent ID, which child name maps to which ID, and remembers for a limited time that
 * a name does not exist. CIDCache finds or creates the entry for a parent under its own mutex,
 * then passes the call on to that entry, which guards its children with a separate mutex. Lookups
 * ignore expiry, so expired data must be collected first, as getUpToDateChildID does. Methods
 * ending in _LockAlreadyHeld take no lock and need the caller to hold the entry's mutex.
 */
#include "skyvault/IDCache.h"

#include <algorithm>

#include "basq/Error.h"

namespace skyvault {

using basq::CTime;
using basq::String;

// The casts give both branches of the conditional one common pointer type, without which it would
// not compile.
CIDCache::CParentEntry::CParentEntry(basq::CTimeSpan lifetime, MutexType mutexType)
    : m_mutex(mutexType == mutexSemaphore ? static_cast<basq::IMutex*>(new basq::CSemaphoreMutex())
                                          : static_cast<basq::IMutex*>(new basq::CMutex())),
      m_lifetime(lifetime) {}

// Takes over o's mutex instead of creating one. No lock is taken here, so o must not change during
// the copy.
CIDCache::CParentEntry::CParentEntry(const CParentEntry& o)
    : basq::CBase(),
      m_mutex(o.m_mutex),
      m_lifetime(o.m_lifetime),
      m_children(o.m_children),
      m_complete(o.m_complete),
      m_completeUntil(o.m_completeUntil),
      m_twins(o.m_twins) {}

CIDCache::CParentEntry& CIDCache::CParentEntry::operator=(const CParentEntry& o) {
  m_mutex = o.m_mutex;
  m_lifetime = o.m_lifetime;
  m_children = o.m_children;
  m_complete = o.m_complete;
  m_completeUntil = o.m_completeUntil;
  m_twins = o.m_twins;
  return *this;
}

// Keeps insertion order and ignores an ID already recorded for the name.
void CIDCache::CParentEntry::addTwin_LockAlreadyHeld(const String& name, const String& id) {
  std::vector<String>& ids = m_twins[name];
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

std::vector<String> CIDCache::CParentEntry::getTwins_LockAlreadyHeld(const String& name) const {
  const auto it = m_twins.find(name);
  return it == m_twins.end() ? std::vector<String>() : it->second;
}

// An invalid infoTime counts as now. An invalid lifetime adds nothing, so the data is already due
// at the next collection. Example: base 1,000,000 and lifetime 60,000,000 microseconds give
// 61,000,000.
CTime CIDCache::CParentEntry::expiryFrom(CTime infoTime) const {
  const CTime base = infoTime.isValid() ? infoTime : CTime::now();
  if (m_lifetime == basq::CTimeSpan::invalid()) return base;
  return CTime::fromMicros(base.toMicros() + m_lifetime.toMicros());
}

void CIDCache::CParentEntry::garbageCollect(CTime now) {
  basq::CMutexLock lock(m_mutex);
  garbageCollect_LockAlreadyHeld(now);
}

void CIDCache::CParentEntry::garbageCollect_LockAlreadyHeld(CTime now) {
  const CTime t = now.isValid() ? now : CTime::now();
  for (auto it = m_children.begin(); it != m_children.end();) {
    // The expiry instant itself counts as expired: an entry due at 61,000,000 is dropped when t is
    // 61,000,000.
    if (t >= it->second.expiry)
      it = m_children.erase(it);
    else
      ++it;
  }
  if (m_completeUntil.isValid() && t >= m_completeUntil) {
    m_complete = false;
    m_completeUntil = CTime::invalid();
  }
}

String CIDCache::CParentEntry::getChildIDWithoutExpirationCheck(const String& name) {
  basq::CMutexLock lock(m_mutex);
  return getChildIDWithoutExpirationCheck_LockAlreadyHeld(name);
}

String CIDCache::CParentEntry::getChildIDWithoutExpirationCheck_LockAlreadyHeld(const String& name) {
  if (const ChildEntry* child = m_children.find(name)) return child->id;
  // With a complete listing, a missing name proves the child does not exist; otherwise the empty
  // string means "not known".
  return m_complete ? getDeletedID() : String();
}

void CIDCache::CParentEntry::storeChildID(const String& name, const String& id, CTime infoTime) {
  basq::CMutexLock lock(m_mutex);
  storeChildID_LockAlreadyHeld(name, id, infoTime);
}

void CIDCache::CParentEntry::storeChildID_LockAlreadyHeld(const String& name, const String& id, CTime infoTime) {
  ChildEntry& child = m_children[name];
  child.id = id;
  child.expiry = expiryFrom(infoTime);
}

void CIDCache::CParentEntry::markChildDeleted(const String& name, CTime infoTime) {
  basq::CMutexLock lock(m_mutex);
  // The deletion is stored like an ordinary child, so it expires the same way and needs no
  // complete listing.
  storeChildID_LockAlreadyHeld(name, getDeletedID(), infoTime);
}

void CIDCache::CParentEntry::markChildUnknown(const String& name) {
  basq::CMutexLock lock(m_mutex);
  markChildUnknown_LockAlreadyHeld(name);
}

void CIDCache::CParentEntry::markChildUnknown_LockAlreadyHeld(const String& name) {
  m_children.remove(name);
  // Completeness must go too, or the removed name would be reported as deleted instead of unknown.
  m_complete = false;
  m_completeUntil = CTime::invalid();
}

void CIDCache::CParentEntry::setCompleteAndUpToDate(CTime listingTime) {
  basq::CMutexLock lock(m_mutex);
  setCompleteAndUpToDate_LockAlreadyHeld(listingTime);
}

void CIDCache::CParentEntry::setCompleteAndUpToDate_LockAlreadyHeld(CTime listingTime) {
  m_complete = true;
  m_completeUntil = expiryFrom(listingTime);
  // Gives the children present now the listing's expiry, so that none of them lapses earlier and
  // looks deleted while the listing still counts as complete.
  for (auto& e : m_children) e.second.expiry = m_completeUntil;
}

bool CIDCache::isValidID(const String& id, bool allowEmpty) {
  if (id.isEmpty() && !allowEmpty) return false;
  return id != getDeletedID() && id != getCreatingID() && id != getBrokenID();
}

CIDCache::CIDCache(basq::CTimeSpan lifetime, MutexType mutexType) : m_mutexType(mutexType), m_lifetime(lifetime) {}

basq::P<CIDCache::CParentEntry> CIDCache::getParentEntry(const String& parentID) {
  // Held across both search and insertion, so two threads cannot create separate entries for one
  // parent.
  basq::CMutexLock lock(m_mutex);
  if (parentID == getDeletedID() || parentID == getBrokenID() || parentID == getCreatingID())
    throw basq::CInvalidArgError("CIDCache::getFolderEntry", String("sParentID cannot be '") + parentID + "'");
  if (const basq::P<CParentEntry>* found = m_parents.find(parentID)) return *found;
  basq::P<CParentEntry> entry = new CParentEntry(m_lifetime, m_mutexType);
  m_parents.set(parentID, entry);
  return entry;
}

String CIDCache::getUpToDateChildID(const String& parentID, const String& name, CTime now) {
  basq::P<CParentEntry> entry = getParentEntry(parentID);
  entry->garbageCollect(now);
  return entry->getChildIDWithoutExpirationCheck(name);
}

void CIDCache::storeChildID(const String& parentID, const String& name, const String& id) {
  getParentEntry(parentID)->storeChildID(name, id, CTime::invalid());
}

void CIDCache::markChildDeleted(const String& parentID, const String& name) {
  getParentEntry(parentID)->markChildDeleted(name, CTime::invalid());
}

void CIDCache::markChildUnknown(const String& parentID, const String& name) {
  getParentEntry(parentID)->markChildUnknown(name);
}

}  // namespace skyvault
