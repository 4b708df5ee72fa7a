// Pages of other origins, frames inside the application's page and places
// away from the application: no command or shell operation for them, no
// navigation away, and links for a new window to the desktop's browser.
#include <gmock/gmock.h>

#include <fstream>

#include "gui_support.hpp"

namespace kestrun::webshell::gui {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A page of another origin that tries everything and sends what it got to
// its own server.
constexpr std::string_view kForeignPage = R"html(<!doctype html><html><body>
<a id="away" href="https://example.com/elsewhere" target="_blank">elsewhere</a>
<script>
(async () => {
  const shell = window.__dovozudiShell;
  const outcome = (promise) =>
    Promise.resolve().then(() => promise).then((value) => ({ ok: value ?? null }), (error) => ({ err: String(error) }));
  const got = {};
  got.command = await outcome(shell.invoke('echo', [{ secret: 1 }]));
  got.bytes = await outcome(shell.invoke('map_picture_put', [new Uint8Array([1]), { headers: {} }]));
  got.listen = await outcome(shell.listen('snapshot', () => {}));
  got.set_fullscreen = await outcome(shell.window.setFullscreen(true));
  got.is_fullscreen = await outcome(shell.window.isFullscreen());
  got.close = await outcome(shell.window.close());
  got.channel = await outcome(window.webkit.messageHandlers.dovozudi.postMessage({ name: 'echo', json: '{}' }));
  document.getElementById('away').click();
  await fetch('/report?' + encodeURIComponent(JSON.stringify(got)));
})();
</script></body></html>)html";

// The run ends when two things have happened, in either order: the foreign page has sent its
// results to its own server, and its link has reached the browser opener.
TEST(OtherOrigin, APageOfAnotherOriginGetsNoCommandAndNoShellOperation) {
  // The scenario is empty because the window's address is replaced below, so the usual test page
  // is not the one loaded.
  ShellRun run("");
  std::string reported;
  std::mutex mutex;
  bool opened = false;
  // Both callers hold the mutex when they call this, so it takes no lock itself. Whichever comes
  // second finds both conditions met and ends the run.
  auto finish_when_both = [&] {
    if (!reported.empty() && opened) run.handle().exit(0);
  };
  // TestServer calls this on a thread of its own for each connection, which is why reported is
  // written under the mutex.
  TestServer server([&](const std::string& line) {
    if (line.find("/report?") != std::string::npos) {
      std::lock_guard lock(mutex);
      // From "GET /report?%7B%22command... HTTP/1.1" this keeps what lies between the question
      // mark and the next space. encodeURIComponent leaves no space in the data, so the cut falls
      // right before the protocol version.
      auto query = line.substr(line.find('?') + 1);
      reported = query.substr(0, query.find(' '));
      finish_when_both();
      return TestServer::status(204);
    }
    return TestServer::html(std::string(kForeignPage));
  });
  run.window().url = server.origin() + "/foreign.html";
  bool called = false;
  // A working handler is registered so that a refusal cannot be put down to a missing command;
  // called shows whether a call got through.
  run.command("echo", [&called](const AppHandle&, Call& call) {
    called = true;
    call.reply.resolve(nullptr);
  });
  // This step runs after make_builder has set the harness's own opener, and the test relies on the
  // one given here being used instead.
  run.configure([&](Builder& builder) {
    builder.browser_opener([&](const std::string& uri) {
      std::lock_guard lock(mutex);
      EXPECT_EQ(uri, "https://example.com/elsewhere");
      opened = true;
      finish_when_both();
    });
  });
  EXPECT_EQ(run.run(), 0);
  EXPECT_FALSE(called);
  ASSERT_FALSE(reported.empty());
  gchar* unescaped = g_uri_unescape_string(reported.c_str(), nullptr);
  auto got = wire::parse_value(unescaped);
  g_free(unescaped);
  ASSERT_TRUE(got.has_value());
  // Through the shell object the rejection is the bare refusal text; the raw channel further down
  // rejects with an Error around it.
  EXPECT_EQ(wire::to_json_text(*got->find("command")), R"({"err":"Command echo not allowed by ACL"})");
  // No handler is registered for this name, yet the answer is the same refusal that echo gets.
  EXPECT_EQ(wire::to_json_text(*got->find("bytes")), R"({"err":"Command map_picture_put not allowed by ACL"})");
  // The listen and window operations are on the list in ShellRun::grant, so it is the condition
  // that the page be local that turns them down.
  EXPECT_EQ(wire::to_json_text(*got->find("listen")), R"({"err":"Command event.listen not allowed by ACL"})");
  EXPECT_EQ(wire::to_json_text(*got->find("set_fullscreen")),
            R"({"err":"Command window.set_fullscreen not allowed by ACL"})");
  EXPECT_EQ(wire::to_json_text(*got->find("is_fullscreen")),
            R"({"err":"Command window.is_fullscreen not allowed by ACL"})");
  EXPECT_EQ(wire::to_json_text(*got->find("close")), R"({"err":"Command window.close not allowed by ACL"})");
  // The raw channel gives the wrapper's text as its rejection, refused the same way.
  EXPECT_EQ(wire::to_json_text(*got->find("channel")), R"({"err":"Error: e\"Command echo not allowed by ACL\""})");
  EXPECT_TRUE(opened);
}

// The script tries three ways out: setting location, window.open and a click on a link with a
// blank target. The first must be refused, the other two handed to the browser opener.
TEST(OtherOrigin, TheApplicationPageCannotBeNavigatedAwayAndMakesNoRequest) {
  ShellRun run(R"js(
    location = 'https://example.com/';
    await shell.invoke('wait_for_refusal', []);
    await report('href', location.href);
    window.open('https://example.org/popup');
    const link = document.createElement('a');
    link.href = 'https://example.net/blank';
    link.target = '_blank';
    document.body.append(link);
    link.click();
    await shell.invoke('wait_for_opener', []);
    await done();
  )js");
  // Every request of the web view would pass this proxy.
  TestServer proxy([](const std::string&) { return TestServer::status(403); });
  run.window().proxy_url = proxy.origin();

  std::mutex mutex;
  bool refused = false;
  std::optional<Reply> waiting;
  // The refusal is noticed by its log line, so rewording that message would leave the page waiting
  // until the watchdog ends the run.
  run.on_line([&](std::string_view line) {
    if (line.find("refused a navigation away from the application") == std::string_view::npos) return;
    std::lock_guard lock(mutex);
    refused = true;
    if (waiting) waiting->resolve(nullptr);
  });
  // The refusal may be logged before or after the page asks. If before, the flag answers at once;
  // if after, the reply is kept and the log watcher resolves it.
  run.command("wait_for_refusal", [&](const AppHandle&, Call& call) {
    std::lock_guard lock(mutex);
    if (refused) {
      call.reply.resolve(nullptr);
    } else {
      waiting = call.reply;
    }
  });
  std::vector<std::string> opened;
  std::optional<Reply> opener_waiting;
  // The same arrangement for two addresses: the reply is either given now or kept until the second
  // address arrives.
  run.command("wait_for_opener", [&](const AppHandle&, Call& call) {
    if (opened.size() >= 2) {
      call.reply.resolve(nullptr);
    } else {
      opener_waiting = call.reply;
    }
  });
  std::vector<std::string> loads;
  run.configure([&](Builder& builder) {
    builder.browser_opener([&](const std::string& uri) {
      opened.push_back(uri);
      // Testing for exactly 2 resolves the kept reply once, even if further addresses were to
      // follow.
      if (opened.size() == 2 && opener_waiting) opener_waiting->resolve(nullptr);
    });
    builder.on_page_load([&loads](const AppHandle&, const std::string&, const std::string& uri, PageLoad) {
      loads.push_back(uri);
    });
  });
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.report("href"), R"("dovozudi://localhost/index.html")");
  EXPECT_THAT(opened, Contains("https://example.org/popup"));
  EXPECT_THAT(opened, Contains("https://example.net/blank"));
  // No request for the refused navigation nor the window.open address. (For
  // a clicked link WebKit may open a connection to the link's host before
  // the shell hands the address on; no request goes over it.)
  for (const auto& request : proxy.requests()) {
    // example.net is left out of these checks because it is the clicked link's host.
    EXPECT_THAT(request, Not(HasSubstr("example.com")));
    EXPECT_THAT(request, Not(HasSubstr("example.org")));
  }
  for (const auto& uri : loads) {
    // The shorter text covers all three hosts, so none of them may show up as a page load.
    EXPECT_THAT(uri, Not(HasSubstr("example.")));
  }
}

TEST(OtherOrigin, OnlyWebAndMailAddressesGoToTheDesktopsBrowser) {
  EXPECT_TRUE(browser_may_open("https://example.com/a"));
  // The scheme is matched without regard to case.
  EXPECT_TRUE(browser_may_open("HTTP://example.com/"));
  EXPECT_TRUE(browser_may_open("mailto:rider@example.com"));
  EXPECT_FALSE(browser_may_open("file:///etc/passwd"));
  EXPECT_FALSE(browser_may_open("dovozudi://localhost/"));
  EXPECT_FALSE(browser_may_open("javascript:alert(1)"));
  // A scheme name without its colon is not an address, and neither is the empty string below.
  EXPECT_FALSE(browser_may_open("https"));
  EXPECT_FALSE(browser_may_open(""));
}

TEST(OtherOrigin, TheDefaultOpenerStartsXdgOpenWithTheAddress) {
  testing::TempDir bin("kestrun-opener");
  auto script = bin.write("xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/opened.tmp\"\n"
                                      "mv \"$(dirname \"$0\")/opened.tmp\" \"$(dirname \"$0\")/opened\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Copied into a string before PATH changes, since setenv may invalidate the pointer getenv gave.
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + path).c_str(), 1);
  open_in_system_browser("https://example.com/ride?id=1&x=2");
  open_in_system_browser("file:///etc/passwd");
  // xdg-open runs on its own; its answer is a file, looked for briefly.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  // If the file does not turn up within 20 seconds the loop ends, the read yields an empty line
  // and the comparison fails instead of hanging.
  while (!std::filesystem::exists(bin / "opened") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ::setenv("PATH", path.c_str(), 1);
  std::ifstream opened(bin / "opened");
  std::string line;
  std::getline(opened, line);
  // The question mark and ampersand must arrive within a single argument; an address split by a
  // shell would leave a shorter first line.
  EXPECT_EQ(line, "https://example.com/ride?id=1&x=2");
}

// What a frame inside the application's page runs: it calls a command and a
// shell operation on the channel it sees, and tells the page what it got.
constexpr std::string_view kFrameScript = R"js(
(async () => {
  const outcome = (promise) =>
    Promise.resolve().then(() => promise).then((value) => ({ ok: value ?? null }), (error) => ({ err: String(error) }));
  const channel = window.webkit.messageHandlers.dovozudi;
  const got = {
    command: await outcome(channel.postMessage({ name: 'identity_status' })),
    guessed: await outcome(channel.postMessage({ name: 'identity_status', frame: 'guess' })),
    operation: await outcome(channel.postMessage({ name: 'window.close' })),
    shell: typeof window.__dovozudiShell,
  };
  parent.postMessage({ from: document.body.dataset.frame, got }, '*');
})();
)js";

// The two frames differ in origin. Sandboxed without allow-same-origin, the first has an opaque
// one; the plain srcdoc frame inherits the page's own, so an origin check alone would not tell its
// calls from the page's.
TEST(Frames, FramesInsideThePageAreRefusedEveryCallWhileThePageItselfIsAnswered) {
  ShellRun run(R"js(
    const heard = new Promise((resolve) => {
      const got = {};
      window.addEventListener('message', (event) => {
        got[event.data.from] = event.data.got;
        if (Object.keys(got).length === 2) resolve(got);
      });
    });
    const body = (name) => `<body data-frame="${name}"><script src="dovozudi://localhost/frame.js"></script></body>`;
    const sandboxed = document.createElement('iframe');
    sandboxed.setAttribute('sandbox', 'allow-scripts');
    sandboxed.srcdoc = body('sandboxed');
    const inline = document.createElement('iframe');
    inline.srcdoc = body('srcdoc');
    document.body.append(sandboxed, inline);
    const got = await heard;
    await report('sandboxed', got.sandboxed);
    await report('srcdoc', got.srcdoc);
    await report('own', await outcome(shell.invoke('identity_status', [])));
    await done();
  )js");
  // Must be added before run(), because make_builder copies the file table into the scheme
  // handler.
  run.files()["/frame.js"] = std::string(kFrameScript);
  int ran = 0;
  run.command("identity_status", [&ran](const AppHandle&, Call& call) {
    ++ran;
    call.reply.resolve(wire::Value("signed in"));
  });
  std::vector<std::string> lines;
  std::mutex mutex;
  run.on_line([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });

  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(ran, 1);  // the page's own call only
  // One expected text serves both frames. The made-up frame value in guessed changes nothing, and
  // the shell object is not defined inside a frame.
  const std::string refused =
      R"({"command":{"err":"Error: e\"Command identity_status not allowed by ACL\""},)"
      R"("guessed":{"err":"Error: e\"Command identity_status not allowed by ACL\""},)"
      R"("operation":{"err":"Error: e\"Command window.close not allowed by ACL\""},"shell":"undefined"})";
  EXPECT_EQ(run.report("sandboxed"), refused) << run.reports_text();
  EXPECT_EQ(run.report("srcdoc"), refused);
  EXPECT_EQ(run.report("own"), R"({"ok":"signed in"})");
  std::size_t refusals = 0;
  for (const auto& line : lines) {
    if (line.find("a call from outside the page's own frame was refused") != std::string::npos) ++refusals;
  }
  // Two frames with three calls each make 6, so the page's own call must add no such line.
  EXPECT_EQ(refusals, 6u);
}

}  // namespace
}  // namespace kestrun::webshell::gui
