// The floor of the desktop stack: a GTK window with a WebKitGTK view that loads a two-file page
// from a custom scheme and posts one message back. shell_startup_bench compares the client with it.
// Prints "rvpn-probe get_state <CLOCK_MONOTONIC ns>" on stderr when the message arrives.
// Usage: shell_floor [--hidden]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char kIndex[] =
    "<!doctype html><html><head><meta charset='utf-8'><script src='app.js'></script></head>"
    "<body><p>floor</p></body></html>";
const char kScript[] = "window.webkit.messageHandlers.floor.postMessage('ready');";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const bool script = path && std::strcmp(path, "/app.js") == 0;
  const char* body = script ? kScript : kIndex;
  GInputStream* stream =
      g_memory_input_stream_new_from_data(body, static_cast<gssize>(std::strlen(body)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(body)),
                                   script ? "text/javascript" : "text/html");
  g_object_unref(stream);
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "rvpn-probe get_state %lld\n",
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  const bool hidden = argc > 1 && std::strcmp(argv[1], "--hidden") == 0;
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_message), nullptr);
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 760);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://app/index.html");
  gtk_widget_show(view);
  if (!hidden) gtk_widget_show(window);
  gtk_main();
  return 0;
}
