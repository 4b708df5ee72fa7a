// A plain GTK window filled with one colour, for tests of the X harness:
//   kestrun-test-window TITLE #RRGGBB X Y WIDTH HEIGHT
// It prints "drawn" once the window has been painted.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

GdkRGBA colour;
bool announced = false;

gboolean draw(GtkWidget*, cairo_t* cr, gpointer) {
  gdk_cairo_set_source_rgba(cr, &colour);
  cairo_paint(cr);
  if (!announced) {
    announced = true;
    std::puts("drawn");
    std::fflush(stdout);
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s TITLE #RRGGBB X Y WIDTH HEIGHT\n", argv[0]);
    return 2;
  }
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display to open a window on\n");
    return 1;
  }
  if (!gdk_rgba_parse(&colour, argv[2])) {
    std::fprintf(stderr, "not a colour: %s\n", argv[2]);
    return 2;
  }
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[3]), std::atoi(argv[4]));
  gtk_window_set_default_size(GTK_WINDOW(window), std::atoi(argv[5]), std::atoi(argv[6]));
  GtkWidget* area = gtk_drawing_area_new();
  g_signal_connect(area, "draw", G_CALLBACK(draw), nullptr);
  gtk_container_add(GTK_CONTAINER(window), area);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
