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

wxBitmap grabWindowFromScreen(wxWindow* window) {
  auto* widget = static_cast<GtkWidget*>(window->GetHandle());
  GdkWindow* gdkWindow = widget ? gtk_widget_get_window(widget) : nullptr;
  if (!gdkWindow || !window->IsShownOnScreen()) return wxBitmap();
  gdk_display_sync(gdk_window_get_display(gdkWindow));
  GdkPixbuf* pixbuf =
      gdk_pixbuf_get_from_window(gdkWindow, 0, 0, gdk_window_get_width(gdkWindow), gdk_window_get_height(gdkWindow));
  if (!pixbuf) return wxBitmap();
  return wxBitmap(pixbuf);  // takes the pixbuf over
}

void disconnectNativeDrawHook(wxWindow* window, void* hook) {
  auto* widget = static_cast<GtkWidget*>(window->GetHandle());
  if (widget && hook) g_signal_handlers_disconnect_by_data(widget, hook);
}

}  // namespace paneli
