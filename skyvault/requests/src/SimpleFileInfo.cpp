#include "skyvault/SimpleFileInfo.h"

#include <cstdio>

#include "basq/Error.h"
#include "basq/Log.h"

namespace skyvault {

using basq::String;

int64_t CSimpleFileInfoBase::getSize() {
  if (size == -1) throwError("File size is unknown");
  return size;
}

void CSimpleFileInfoBase::throwError(const String& message) const {
  throw basq::CError(message, String(), -1, basq::CProps{{"uri", uri.toString(true)}});
}

bool CSimpleFolderContentsIterator::isSafeItemName(const String& name) {
  if (name.isEmpty() || name == "." || name == "..") return false;
  for (char16_t c : name.u16())
    if (c < 0x20 || c == 0x7f || c == u'/' || c == u'\\') return false;
  return true;
}

void CSimpleFolderContentsIterator::addItem(const String& name, basq::IFileInfoBase* info) {
  if (!isSafeItemName(name)) {
    std::string shown;
    for (char16_t c : name.u16()) {
      if (c < 0x20 || c == 0x7f) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
        shown += hex;
      } else {
        shown += String(std::u16string(1, c)).toUTF8();
      }
    }
    basq::logWarning(String("Skyvault: Skipping listed item whose name cannot be a file name: \"") +
                     String::fromUTF8(shown) + "\"");
    return;
  }
  m_items.set(name, basq::P<basq::IFileInfoBase>(info));
}

void CSimpleFolderContentsIterator::allItemsAdded() {
  m_current = m_items.end();
  m_next = m_items.begin();
}

bool CSimpleFolderContentsIterator::nextItem() {
  m_current = m_next;
  if (m_current == m_items.end()) return false;
  ++m_next;
  return true;
}

String CSimpleFolderContentsIterator::getItemName() {
  if (m_current == m_items.end())
    throw basq::CError("CSimpleFolderContentsIterator::getItemName called but iterator is not on an item.");
  return m_current->first;
}

basq::P<basq::IFileInfoBase> CSimpleFolderContentsIterator::getItemInfo() {
  if (m_current == m_items.end())
    throw basq::CError("CSimpleFolderContentsIterator::getItemInfo called but iterator is not on an item.");
  return m_current->second;
}

}  // namespace skyvault
