#pragma once
// Connections of our objects' methods to events of wxWidgets handlers
// (windows). A connection is broken exactly once: when its last owner lets
// it go, or never towards a handler that is already destroyed. Main thread
// only, like wxWidgets' event handling.

#include <wx/event.h>

#include "basq/Base.h"
#include "basq/List.h"

namespace paneli {

class IEventConnection : public virtual basq::IBase {
 public:
  virtual void disconnect() = 0;
};

// The object registered with wxWidgets as the event sink of a connection.
class CEventHandlerWXAdapterBase : public wxEvtHandler {
 public:
  virtual void dispatchEvent(wxEvent& event) = 0;
  // The function registered with wxWidgets.
  void onEvent(wxEvent& event) { dispatchEvent(event); }
};

// Calls target->*method with the event as TEvent. The event type the
// adapter is connected for must carry events of that class.
template <class TTarget, class TMethod, class TEvent, class TBase = CEventHandlerWXAdapterBase>
class TEventHandlerAdapter : public TBase {
 public:
  TEventHandlerAdapter(TTarget* target, TMethod method) : m_target(target), m_method(method) {}
  void dispatchEvent(wxEvent& event) override { (m_target->*m_method)(static_cast<TEvent&>(event)); }

 private:
  TTarget* m_target;
  TMethod m_method;
};

class CWXEventConnection : public basq::CBase, public IEventConnection {
 public:
  // Marks a bool false while it lives and true once wxWidgets deletes it,
  // which it does when the registration goes: on Disconnect, or when the
  // handler itself is destroyed.
  class CSignalDelete : public wxObject {
   public:
    explicit CSignalDelete(bool& gone) : m_gone(&gone) { *m_gone = false; }
    ~CSignalDelete() override { *m_gone = true; }

   private:
    bool* m_gone;
  };

  // Takes ownership of the adapter; identifiers -1..-1 match every one.
  CWXEventConnection(wxEvtHandler* handler, CEventHandlerWXAdapterBase* adapter, int eventType, int firstID,
                     int lastID);
  ~CWXEventConnection() override;
  CWXEventConnection(const CWXEventConnection&) = delete;
  CWXEventConnection& operator=(const CWXEventConnection&) = delete;

  void disconnect() override;

 private:
  CSignalDelete* m_handlerGoneMarker = nullptr;  // owned by wxWidgets
  bool m_handlerGone = false;
  wxEvtHandler* m_handler;                       // not owned
  CEventHandlerWXAdapterBase* m_adapter;         // owned while connected
  int m_eventType;
  int m_firstID;
  int m_lastID;
  bool m_connected = false;
};

// Keeps the connections an object made and lets them go with it. Copies
// share the connections; the last holder breaks them.
template <class TOwner>
class TEventConnectorMixin {
 public:
  TEventConnectorMixin() = default;
  TEventConnectorMixin(const TEventConnectorMixin&) = default;
  TEventConnectorMixin& operator=(const TEventConnectorMixin&) = default;
  ~TEventConnectorMixin() { m_connections.clear(); }

  // Connects a method of the owner to events of the handler.
  template <class TEvent>
  basq::P<IEventConnection> connectEvent(wxEvtHandler* handler, wxEventType eventType,
                                         void (TOwner::*method)(TEvent&), int firstID = -1, int lastID = -1) {
    using Adapter = TEventHandlerAdapter<TOwner, void (TOwner::*)(TEvent&), TEvent>;
    auto* adapter = new Adapter(static_cast<TOwner*>(this), method);
    basq::P<IEventConnection> c(new CWXEventConnection(handler, adapter, eventType, firstID, lastID));
    m_connections.push_back(c);
    return c;
  }

  void addEventConnection(IEventConnection* connection) { m_connections.add(connection); }

  // Breaks every connection now, for all who share them.
  void disconnectAllEvents() {
    for (auto& c : m_connections) c->disconnect();
    m_connections.clear();
  }

 private:
  basq::TList<basq::P<IEventConnection>> m_connections;
};

}  // namespace paneli
