#include "paneli/EventConnection.h"

namespace paneli {
namespace {

wxObjectEventFunction adapterEntry() {
  return static_cast<wxObjectEventFunction>(&CEventHandlerWXAdapterBase::onEvent);
}

}  // namespace

CWXEventConnection::CWXEventConnection(wxEvtHandler* handler, CEventHandlerWXAdapterBase* adapter, int eventType,
                                       int firstID, int lastID)
    : m_handler(handler), m_adapter(adapter), m_eventType(eventType), m_firstID(firstID), m_lastID(lastID) {
  m_handlerGoneMarker = new CSignalDelete(m_handlerGone);
  m_handler->Connect(m_firstID, m_lastID, m_eventType, adapterEntry(), m_handlerGoneMarker, m_adapter);
  m_connected = true;
}

CWXEventConnection::~CWXEventConnection() { disconnect(); }

void CWXEventConnection::disconnect() {
  if (!m_connected) return;
  if (!m_handlerGone)
    m_handler->Disconnect(m_firstID, m_lastID, m_eventType, adapterEntry(), m_handlerGoneMarker, m_adapter);
  delete m_adapter;
  m_adapter = nullptr;
  m_connected = false;
}

}  // namespace paneli
