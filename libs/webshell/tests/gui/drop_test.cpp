// Files dragged from another window and dropped on the page arrive as the
// drag-drop event with their paths.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gui_support.hpp"

namespace kestrun::webshell::gui {
namespace {

void give_uris(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>("file:///home/rider/Rides/morning%20ride.fit"),
                   const_cast<gchar*>("https://example.com/not-a-file.fit"), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// Set once the drop target has answered the drag with an action it takes.
struct Accepted {
  std::mutex mutex;
  std::condition_variable changed;
  bool yes = false;
};

void action_changed(GdkDragContext*, GdkDragAction action, gpointer data) {
  auto* accepted = static_cast<Accepted*>(data);
  if (action == 0) return;
  std::lock_guard lock(accepted->mutex);
  accepted->yes = true;
  accepted->changed.notify_all();
}

void drag_begun(GtkWidget*, GdkDragContext* context, gpointer data) {
  g_signal_connect(context, "action-changed", G_CALLBACK(action_changed), data);
}

// A small window elsewhere on the screen that offers two URIs to drag.
GtkWidget* drag_source(Accepted& accepted) {
  EXPECT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag source");
  gtk_window_move(GTK_WINDOW(window), 900, 100);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
  GtkWidget* area = gtk_event_box_new();
  gtk_widget_set_size_request(area, 200, 200);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(give_uris), nullptr);
  g_signal_connect(area, "drag-begin", G_CALLBACK(drag_begun), &accepted);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_widget_show_all(window);
  return window;
}

void pointer(std::vector<std::string> steps) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), steps.begin(), steps.end());
  auto tool = testing::ChildProcess::start(argv, GuiEnvironment::xvfb().environment());
  EXPECT_EQ(tool->wait(30s), 0) << tool->output();
}

TEST(Drops, FilesDroppedOnThePageArriveAsPaths) {
  ShellRun run(R"js(
    const dropped = new Promise((resolve) => {
      shell.listen('dovozudi://drag-drop', resolve).then(() => shell.invoke('drag_now', []));
    });
    await report('dropped', await dropped);
    await done();
  )js");
  Accepted accepted;
  GtkWidget* source = drag_source(accepted);
  std::thread dragger;
  run.command("drag_now", [&](const AppHandle&, Call& call) {
    call.reply.resolve(nullptr);
    dragger = std::thread([&accepted] {
      // As a hand would: press on the source, move onto the page, and let
      // go once the page has taken the drag.
      pointer({"mousemove", "--sync", "1000", "200", "mousedown", "1"});
      for (int x = 960; x >= 300; x -= 60) pointer({"mousemove", "--sync", std::to_string(x), "240"});
      std::unique_lock lock(accepted.mutex);
      for (int nudge = 0; !accepted.yes && nudge < 200; ++nudge) {
        lock.unlock();
        pointer({"mousemove", "--sync", std::to_string(300 + nudge % 2), "240"});
        lock.lock();
        accepted.changed.wait_for(lock, 100ms, [&] { return accepted.yes; });
      }
      EXPECT_TRUE(accepted.yes);
      lock.unlock();
      pointer({"mouseup", "1"});
    });
  });
  EXPECT_EQ(run.run(), 0);
  if (dragger.joinable()) dragger.join();
  gtk_widget_destroy(source);
  EXPECT_EQ(run.report("dropped"), R"({"paths":["/home/rider/Rides/morning ride.fit"]})");
}

}  // namespace
}  // namespace kestrun::webshell::gui
