#include "paneli/ScreenPainting.h"

#include <gtk/gtk.h>
#include <wx/dcmemory.h>

namespace paneli {

namespace {

struct CDrawHook {
  wxWindow* window;
  std::function<void(wxDC&)> paint;
  int* paintCount;
};

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* hook = static_cast<CDrawHook*>(data);
  const wxSize size = hook->window->GetClientSize();
  if (size.GetWidth() < 1 || size.GetHeight() < 1) return TRUE;
  wxBitmap bitmap(size, 24);
  {
    wxMemoryDC dc(bitmap);
    dc.SetFont(hook->window->GetFont());
    hook->paint(dc);
  }
  bitmap.Draw(cr, 0, 0, false);
  if (hook->paintCount) ++*hook->paintCount;
  return TRUE;  // the native drawing does not run
}

void freeHook(gpointer data, GClosure*) { delete static_cast<CDrawHook*>(data); }

}  // namespace

void* connectNativeDrawHook(wxWindow* window, std::function<void(wxDC&)> paint, int* paintCount) {
  auto* widget = static_cast<GtkWidget*>(window->GetHandle());
  if (!widget) return nullptr;
  auto* hook = new CDrawHook{window, std::move(paint), paintCount};
  g_signal_connect_data(widget, "draw", G_CALLBACK(onDraw), hook, freeHook, GConnectFlags(0));
  return hook;
}

void disconnectNativeDrawHook(wxWindow* window, void* hook) {
  auto* widget = static_cast<GtkWidget*>(window->GetHandle());
  if (widget && hook) g_signal_handlers_disconnect_by_data(widget, hook);
}

}  // namespace paneli
