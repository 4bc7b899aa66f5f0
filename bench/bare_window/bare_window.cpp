// The bare WebKitGTK window bench_window_memory measures the program's window beside: the
// program's window at creation (its size, its background) with the shell's WebKit settings
// (a web context of its own, no hardware acceleration, no developer extras, GTK's OpenGL
// off), showing a blank page. Prints "loaded" once the page has loaded.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

int main() {
  g_setenv("GDK_GL", "disable", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  const GdkRGBA bg{14 / 255.0, 17 / 255.0, 22 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::printf("loaded\n");
                       std::fflush(stdout);
                     }
                   }),
                   nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1080, 740);
  GdkGeometry hints{};
  hints.min_width = 820;
  hints.min_height = 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  webkit_web_view_load_html(view, "<!doctype html><html><body style=\"background:#0e1116\"></body></html>",
                            "about:blank");
  gtk_main();
  return 0;
}

