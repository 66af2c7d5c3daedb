#include <gtest/gtest.h>

#include <wx/event.h>

#include <memory>

#include "TestSupport.h"
#include "paneli/EventConnection.h"

using namespace paneli;

namespace {

// A widget that listens to command events of a handler it does not own.
class Listener : public TEventConnectorMixin<Listener> {
 public:
  explicit Listener(int* calls) : m_calls(calls) {}
  void onCommand(wxCommandEvent& e) {
    ++*m_calls;
    lastID = e.GetId();
    e.Skip();
  }
  int lastID = 0;

 private:
  int* m_calls;
};

void send(wxEvtHandler& handler, int id) {
  wxCommandEvent e(wxEVT_BUTTON, id);
  handler.ProcessEvent(e);
}

}  // namespace

TEST(EventConnection, TheAnyIdentifierRangeReceivesEveryIdentifier) {
  wxEvtHandler window;
  int calls = 0;
  Listener listener(&calls);
  listener.connectEvent(&window, wxEVT_BUTTON, &Listener::onCommand);
  send(window, 5);
  send(window, 77);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(listener.lastID, 77);
  wxCommandEvent other(wxEVT_MENU, 5);
  window.ProcessEvent(other);
  EXPECT_EQ(calls, 2);
}

TEST(EventConnection, AnIdentifierRangeReceivesOnlyItsIdentifiers) {
  wxEvtHandler window;
  int calls = 0;
  Listener listener(&calls);
  listener.connectEvent(&window, wxEVT_BUTTON, &Listener::onCommand, 10, 12);
  for (int id : {9, 10, 11, 12, 13}) send(window, id);
  EXPECT_EQ(calls, 3);
}

TEST(EventConnection, AWidgetDestroyedFirstTakesItsRegistrationsAlong) {
  wxEvtHandler window;
  int calls = 0;
  {
    Listener listener(&calls);
    listener.connectEvent(&window, wxEVT_BUTTON, &Listener::onCommand);
    send(window, 1);
  }
  send(window, 1);  // would reach a freed adapter if the registration stayed
  EXPECT_EQ(calls, 1);
  // Nothing of ours is left to disconnect.
  EXPECT_FALSE(window.Disconnect(wxID_ANY, wxEVT_BUTTON));
}

TEST(EventConnection, AWindowDestroyedFirstIsNotTouchedWhenTheConnectionGoes) {
  int calls = 0;
  auto listener = std::make_unique<Listener>(&calls);
  auto window = std::make_unique<wxEvtHandler>();
  basq::P<IEventConnection> c = listener->connectEvent(window.get(), wxEVT_BUTTON, &Listener::onCommand);
  send(*window, 1);
  window.reset();
  c->disconnect();  // must not call into the freed window
  c->disconnect();
  listener.reset();
  EXPECT_EQ(calls, 1);
}

TEST(EventConnection, DisconnectBreaksOnceAndTheMixinLetsGoLater) {
  wxEvtHandler window;
  int calls = 0;
  Listener listener(&calls);
  basq::P<IEventConnection> c = listener.connectEvent(&window, wxEVT_BUTTON, &Listener::onCommand);
  c->disconnect();
  c->disconnect();
  send(window, 1);
  EXPECT_EQ(calls, 0);

  listener.connectEvent(&window, wxEVT_BUTTON, &Listener::onCommand);
  listener.disconnectAllEvents();
  send(window, 1);
  EXPECT_EQ(calls, 0);
}

TEST(EventConnection, TheMarkerTellsWhenWxWidgetsDeletesIt) {
  bool gone = true;
  auto* marker = new CWXEventConnection::CSignalDelete(gone);
  EXPECT_FALSE(gone);
  delete marker;
  EXPECT_TRUE(gone);
}

TEST(EventConnection, AConnectionHeldElsewhereOutlivesTheMixin) {
  wxEvtHandler window;
  int calls = 0;
  basq::P<IEventConnection> kept;
  {
    auto listener = std::make_unique<Listener>(&calls);
    kept = listener->connectEvent(&window, wxEVT_BUTTON, &Listener::onCommand);
    send(window, 1);
    // The owner of the other reference is the one to break it first.
    kept->disconnect();
  }
  send(window, 1);
  EXPECT_EQ(calls, 1);
}
