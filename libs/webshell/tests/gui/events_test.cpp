// Events from the core to the page: from any thread, only to listeners the
// shell granted, none left behind by a stop or a new document.
#include <optional>
#include <thread>

#include "gui_support.hpp"
#include "kestrun/webshell/drop.hpp"

namespace kestrun::webshell::gui {
namespace {

// The page waits for its ride_state listener and then for its drag-drop listener before it invokes
// emit_from_worker, so both are registered before the worker emits. The script goes on once three
// ride_state payloads and one drop have come, whichever wait ends first.
TEST(Events, AnEventEmittedFromAWorkerThreadReachesAListener) {
  ShellRun run(R"js(
    const got = [];
    let finish;
    const finished = new Promise((resolve) => (finish = resolve));
    const stop = await shell.listen('ride_state', (payload) => {
      got.push(payload);
      if (got.length === 3) finish();
    });
    const dropped = await new Promise((resolve) => {
      shell.listen('dovozudi://drag-drop', (payload) => resolve(payload)).then(() =>
        shell.invoke('emit_from_worker', []),
      );
    });
    await finished;
    await report('got', got);
    await report('dropped', dropped);
    stop();
    stop();
    await report('after_stop', await shell.invoke('count', [{ event: 'ride_state' }]));
    await done();
  )js");
  // Declared outside the handler so that the thread can be joined after run() returns.
  std::thread worker;
  run.command("emit_from_worker", [&worker](const AppHandle& app, Call& call) {
    call.reply.resolve(nullptr);
    // The lambda copies app but leaves call alone: the thread may still be running when the
    // handler has returned and its reference parameters are gone.
    worker = std::thread([app] {
      wire::Value payload = wire::Value::object();
      payload.insert("speed_kmh", wire::Value(31.5));
      // Quotes, a closing script tag and the line separator U+2028 would each spoil a payload
      // pasted unescaped into script text, so they must come back unchanged.
      payload.insert("name", wire::Value("a \"quoted\" </script> \u2028 line"));
      app.emit("ride_state", payload);
      // Nobody listens for this name. Were it delivered to the ride_state listener, a 1 would show
      // up among the three payloads in got.
      app.emit("not_listened", wire::Value(1));
      app.emit("ride_state", wire::Value(nullptr));
      app.emit("ride_state", wire::Value(wire::Value::Array{wire::Value(1), wire::Value("two")}));
      app.emit(drag_drop_event, drop_payload({"/home/rider/ride one.fit"}));
    });
  });
  run.command("count", [](const AppHandle& app, Call& call) {
    const auto& args = std::get<wire::Value>(call.payload);
    call.reply.resolve(wire::Value(app.listener_count(call.window, args.find("event")->as_string())));
  });
  EXPECT_EQ(run.run(), 0);
  worker.join();
  // The expected text has name before speed_kmh, though they were inserted the other way round.
  // U+2028 stands in an ordinary literal between the raw ones, because a raw literal would keep
  // the escape as six characters.
  EXPECT_EQ(run.report("got"),
            R"([{"name":"a \"quoted\" </script> )"
            "\u2028"
            R"( line","speed_kmh":31.5},null,[1,"two"]])");
  EXPECT_EQ(run.report("dropped"), R"({"paths":["/home/rider/ride one.fit"]})");
  // The page called stop twice, so the second call must neither fail nor upset the count.
  EXPECT_EQ(run.report("after_stop"), "0");
}

// The same function is registered twice, and each registration must count: got reaches its length
// of 2 from a single emit_json.
TEST(Events, AWrittenPayloadReachesEveryListenerAsItsText) {
  ShellRun run(R"js(
    const got = [];
    let finish;
    const finished = new Promise((resolve) => (finish = resolve));
    const hear = (payload) => {
      got.push(payload);
      if (got.length === 2) finish();
    };
    await shell.listen('snapshot', hear);
    await shell.listen('snapshot', hear);
    await shell.invoke('emit_text', []);
    await finished;
    await report('got', got);
    await report('shared', got[0] === got[1]);
    await done();
  )js");
  std::optional<AppHandle> kept;
  std::optional<kestrun::expected<void, std::string>> delivered;
  run.command("emit_text", [&](const AppHandle& app, Call& call) {
    call.reply.resolve(nullptr);
    kept = app;
    delivered = app.emit_json("snapshot", R"({"name":"a \"quoted\" </script>","tick":7})");
  });
  EXPECT_EQ(run.run(), 0);
  // A value in delivered also proves that kept was set, as the handler fills kept first. The
  // assertion therefore has to come before kept is dereferenced.
  ASSERT_TRUE(delivered.has_value() && delivered->has_value());
  // A handle kept past the application's end delivers nothing, and says so.
  EXPECT_EQ(kept->emit_json("snapshot", "1").error(), "the application has shut down");
  EXPECT_EQ(run.report("got"), R"([{"name":"a \"quoted\" </script>","tick":7},{"name":"a \"quoted\" </script>","tick":7}])");
  // Strict equality on objects compares identity, so both listeners must have been handed one and
  // the same parsed object.
  EXPECT_EQ(run.report("shared"), "true");
}

// The then that calls stop is attached before the await on the same promise, so stop runs first
// and the count is asked for afterwards.
TEST(Events, AStopBeforeTheListenResolvedLeavesNoListener) {
  ShellRun run(R"js(
    let heard = 0;
    // As the page's subscriptions do: the subscriber is gone before the
    // listen settles, so the stop is called as soon as it arrives.
    const pending = shell.listen('held_trainer', () => (heard += 1));
    pending.then((stop) => stop());
    await pending;
    await report('listeners', await shell.invoke('count', [{ event: 'held_trainer' }]));
    // An event to a live listener comes after the one nobody should hear.
    await new Promise((resolve) => {
      shell.listen('marker', resolve).then(() => shell.invoke('emit_both', []));
    });
    await report('heard', heard);
    await done();
  )js");
  run.command("count", [](const AppHandle& app, Call& call) {
    const auto& args = std::get<wire::Value>(call.payload);
    call.reply.resolve(wire::Value(app.listener_count(call.window, args.find("event")->as_string())));
  });
  // The order matters: marker goes out last, so once the page hears it, a held_trainer event still
  // being delivered would already have raised heard to 1.
  run.command("emit_both", [](const AppHandle& app, Call& call) {
    app.emit("held_trainer", wire::Value("trainer"));
    app.emit("marker", wire::Value(true));
    call.reply.resolve(nullptr);
  });
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.report("listeners"), "0");
  EXPECT_EQ(run.report("heard"), "0");
}

// sessionStorage outlives the reload, so the script takes the first branch once and the last two
// lines on the second load. The early return skips done(), which would end the run before the new
// document starts.
TEST(Events, ANewDocumentStartsWithoutTheOldOnesListeners) {
  ShellRun run(R"js(
    if (sessionStorage.getItem('reloaded') === null) {
      await shell.listen('snapshot', () => {});
      await shell.listen('snapshot', () => {});
      await report('before', await shell.invoke('count', [{ event: 'snapshot' }]));
      sessionStorage.setItem('reloaded', 'yes');
      location.reload();
      return;
    }
    await report('after', await shell.invoke('count', [{ event: 'snapshot' }]));
    await done();
  )js");
  run.command("count", [](const AppHandle& app, Call& call) {
    const auto& args = std::get<wire::Value>(call.payload);
    call.reply.resolve(wire::Value(app.listener_count(call.window, args.find("event")->as_string())));
  });
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.report("before"), "2");
  EXPECT_EQ(run.report("after"), "0");
}

}  // namespace
}  // namespace kestrun::webshell::gui
