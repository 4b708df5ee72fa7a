// What the shell's window tests share: one private X display and session
// bus for the test process, fresh XDG folders per run, a watch on the log
// lines, a loopback HTTP server (also usable as the web view's proxy), and
// a run of the shell over a table of test pages with a test command
// handler that the pages report to.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kestrun/runtime/log.hpp"
#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/loopback.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/testing/xvfb.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::webshell::gui {

using namespace std::chrono_literals;

// Every log line of the process, to whoever watches at the moment.
class LogWatch {
 public:
  using Watcher = std::function<void(std::string_view line)>;
  static LogWatch& instance() {
    static LogWatch watch;
    return watch;
  }
  void deliver(std::string_view line) {
    Watcher watcher;
    {
      std::lock_guard lock(mutex_);
      watcher = watcher_;
    }
    if (watcher) watcher(line);
  }
  void set(Watcher watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
  }

 private:
  std::mutex mutex_;
  Watcher watcher_;
};

// One X display and one session bus for the whole test process, made before
// GTK first opens the display.
class GuiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<testing::XvfbSession>(1600, 1000);
    bus_ = std::make_unique<testing::DbusBus>();
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    // No accessibility bus to start for a test.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    // GTK's file chooser talks to the session bus; by default the process
    // ends itself when that bus goes, as it does when the tests are done.
    if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_set_exit_on_close(session, FALSE);
      session_ = session;
    }
    log::Settings settings;
    settings.filter = *log::Filter::parse("info,kestrun_webshell=debug");
    settings.colour = false;
    log::init(settings, [](std::string_view line) { LogWatch::instance().deliver(line); });
  }
  void TearDown() override {
    if (session_ != nullptr) g_object_unref(session_);
    session_ = nullptr;
    bus_.reset();
    xvfb_.reset();
  }
  static testing::XvfbSession& xvfb() { return *xvfb_; }
  static testing::DbusBus& bus() { return *bus_; }

 private:
  static inline std::unique_ptr<testing::XvfbSession> xvfb_;
  static inline std::unique_ptr<testing::DbusBus> bus_;
  GDBusConnection* session_ = nullptr;
};

inline ::testing::Environment* const gui_environment =
    ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

inline std::filesystem::path results_dir() {
  auto dir = std::filesystem::current_path() / "test-results";
  std::filesystem::create_directories(dir);
  return dir;
}

// "#RRGGBB" of one pixel of a PNG file.
inline std::string pixel(const std::filesystem::path& png, int x, int y) {
  auto convert = testing::ChildProcess::start(
      {"convert", png.string(), "-crop", "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8",
       "txt:-"});
  if (convert->wait(30s) != 0) return {};
  auto line = convert->wait_for_line("0,0:", 1s);
  if (!line || line->find('#') == std::string::npos) return {};
  return line->substr(line->find('#'), 7);
}

// A loopback HTTP/1.1 server answering each request with what `respond`
// gives for its request line; every request line is kept. Requests through
// it as a proxy arrive as "GET http://…" or "CONNECT host:port".
class TestServer {
 public:
  using Respond = std::function<std::string(const std::string& request_line)>;

  explicit TestServer(Respond respond) : listener_(testing::bind_loopback()), respond_(std::move(respond)) {
    if (::pipe(stop_) != 0) throw std::runtime_error("pipe failed");
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(stop_[1], &byte, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  std::uint16_t port() const { return listener_.port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  static std::string html(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  static std::string status(int code) {
    return "HTTP/1.1 " + std::to_string(code) + " No\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

 private:
  void serve() {
    std::vector<std::thread> clients;
    while (true) {
      pollfd fds[2] = {{listener_.fd(), POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) break;
      int client = ::accept(listener_.fd(), nullptr, nullptr);
      if (client < 0) continue;
      // One thread each: a browser keeps idle connections open.
      clients.emplace_back([this, client] { answer(client); });
    }
    for (auto& client : clients) client.join();
  }

  void answer(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd fds[2] = {{client, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, 30000) <= 0 || fds[1].revents != 0) break;
      auto got = ::read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    if (head.empty()) {
      ::close(client);
      return;
    }
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    std::string reply = respond_(line);
    std::size_t sent = 0;
    while (sent < reply.size()) {
      auto put = ::write(client, reply.data() + sent, reply.size() - sent);
      if (put <= 0) break;
      sent += static_cast<std::size_t>(put);
    }
    ::close(client);
  }

  testing::LoopbackListener listener_;
  Respond respond_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The page helpers every scenario script starts with.
inline constexpr std::string_view kPrelude = R"js(
const shell = window.__dovozudiShell;
const plain = (value) => {
  if (value instanceof ArrayBuffer) return { bytes: Array.from(new Uint8Array(value)) };
  if (value instanceof Error) return 'Error: ' + value.message;
  return value === undefined ? null : value;
};
const report = (what, value) => shell.invoke('report', [{ what, value: plain(value) }]);
const outcome = (promise) =>
  Promise.resolve(promise).then((value) => ({ ok: plain(value) }), (error) => ({ err: plain(error) }));
const done = () => shell.invoke('done', []);
const fail = (error) => report('failure', String(error && error.stack ? error.stack : error)).then(done);
)js";

// The shell over a few test pages: "/index.html" runs the scenario script
// (served as "/scenario.js" under a policy that allows only its own
// scripts), and the commands "report" and "done" collect what it found.
class ShellRun {
 public:
  using Command = std::function<void(const AppHandle&, Call&)>;

  // `folders` holds the XDG data and cache folders; a fresh one by default.
  explicit ShellRun(std::string scenario, std::filesystem::path folders = {},
                    std::string identifier = "org.kestrun.shelltest")
      : identifier_(std::move(identifier)), folder_(folders.empty() ? own_folders_.path() : std::move(folders)) {
    files_["/index.html"] =
        "<!doctype html><html><head><meta charset=utf-8><title>test page</title></head>"
        "<body><script src=\"/scenario.js\"></script></body></html>";
    std::string script(kPrelude);
    script.append("\n(async () => {\n").append(scenario).append("\n})().catch(fail);\n");
    files_["/scenario.js"] = std::move(script);
    window_.label = "main";
    window_.url = "dovozudi://localhost/index.html";
    window_.title = "Shell test";
    window_.size = {640, 480};
    window_.background = Colour{10, 13, 20, 255};
    command("report", [this](const AppHandle&, Call& call) {
      const auto& args = std::get<wire::Value>(call.payload);
      const wire::Value* what = args.find("what");
      const wire::Value* value = args.find("value");
      {
        std::lock_guard lock(mutex_);
        reports_.emplace_back(what != nullptr && what->is_string() ? what->as_string() : "?",
                              value != nullptr ? *value : wire::Value());
      }
      call.reply.resolve(nullptr);
    });
    command("done", [](const AppHandle& app, Call& call) {
      call.reply.resolve(nullptr);
      app.exit(0);
    });
  }

  std::map<std::string, std::string>& files() { return files_; }
  // The policy the HTML pages are served with.
  std::string& policy() { return policy_; }
  WindowOptions& window() { return window_; }
  const std::filesystem::path& folders() const { return folder_; }
  void command(std::string name, Command handler) { commands_[std::move(name)] = std::move(handler); }
  // Runs before build(), to add what a test needs.
  void configure(std::function<void(Builder&)> step) { configure_ = std::move(step); }
  void on_line(LogWatch::Watcher watcher) { watcher_ = std::move(watcher); }

  // Shell operations as the application grants them: the listen calls,
  // fullscreen, close and the dialog for a local page; nothing else.
  static std::optional<std::string> grant(std::string_view operation, bool local, std::string_view) {
    static const std::vector<std::string_view> granted = {"event.listen", "event.unlisten", "window.is_fullscreen",
                                                          "window.set_fullscreen", "window.close",
                                                          "dialog.open"};
    for (auto op : granted) {
      if (op == operation && local) return std::nullopt;
    }
    return "Command " + std::string(operation) + " not allowed by ACL";
  }

  Builder make_builder() {
    Builder builder(identifier_);
    auto dir = folder_;
    builder.paths(PathResolver(identifier_, [dir](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME") return (dir / "data").string();
      if (name == "XDG_CACHE_HOME") return (dir / "cache").string();
      return std::nullopt;
    }));
    builder.window(window_);
    builder.app_scheme("dovozudi", [files = files_, policy = policy_](std::string_view uri) {
      std::string path(uri.substr(std::string_view("dovozudi://localhost").size()));
      path = path.substr(0, path.find_first_of("?#"));
      auto found = files.find(path);
      if (found == files.end()) return SchemeResponse{404, {{"Content-Type", "text/plain"}}, "no " + path};
      const bool page = path.ends_with(".html");
      SchemeResponse response{200, {{"Content-Type", page ? "text/html" : "text/javascript"}}, found->second};
      if (page) response.headers.emplace_back("Content-Security-Policy", policy);
      return response;
    });
    builder.origin_test(
        [](std::string_view uri) { return uri.starts_with("dovozudi://localhost/") || uri == "dovozudi://localhost"; });
    builder.permission_check(grant);
    builder.command_handler([this](const AppHandle& app, Call& call) {
      auto found = commands_.find(call.name);
      if (found == commands_.end()) return false;
      found->second(app, call);
      return true;
    });
    builder.browser_opener([this](const std::string& uri) {
      std::lock_guard lock(mutex_);
      opened_.push_back(uri);
    });
    return builder;
  }

  // Builds and runs until the page says done, or fails the test after a
  // minute (a slow machine gets that long, a broken page no longer).
  int run(RunEventHandler handler = {}) {
    Builder builder = make_builder();
    if (configure_) configure_(builder);
    auto app = builder.build();
    if (!app) {
      ADD_FAILURE() << "build failed: " << app.error().text();
      return -1;
    }
    handle_ = app->handle();
    LogWatch::instance().set(watcher_);
    guint watchdog = g_timeout_add_seconds(
        60,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<ShellRun*>(data);
          self->timed_out_ = true;
          self->handle_.exit(124);
          return G_SOURCE_REMOVE;
        },
        this);
    int code = app->run(std::move(handler));
    if (!timed_out_) g_source_remove(watchdog);
    LogWatch::instance().set({});
    EXPECT_FALSE(timed_out_) << "the page did not finish; it reported:\n" << reports_text();
    return code;
  }

  const AppHandle& handle() const { return handle_; }

  std::vector<std::pair<std::string, wire::Value>> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The value of the last report of that name, as JSON text ("" when none).
  std::string report(std::string_view what) const {
    std::lock_guard lock(mutex_);
    for (auto it = reports_.rbegin(); it != reports_.rend(); ++it) {
      if (it->first == what) return wire::to_json_text(it->second);
    }
    return {};
  }
  std::string reports_text() const {
    std::string out;
    for (const auto& [what, value] : reports()) out += what + " = " + wire::to_json_text(value) + "\n";
    return out;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  testing::TempDir own_folders_{"kestrun-shell"};
  std::string identifier_;
  std::filesystem::path folder_;
  std::map<std::string, std::string> files_;
  std::string policy_ = "default-src 'self'; script-src 'self'";
  WindowOptions window_;
  std::map<std::string, Command> commands_;
  std::function<void(Builder&)> configure_;
  LogWatch::Watcher watcher_;
  AppHandle handle_;
  bool timed_out_ = false;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, wire::Value>> reports_;
  std::vector<std::string> opened_;
};

}  // namespace kestrun::webshell::gui
