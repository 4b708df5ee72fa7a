// Answers that come long after the call: the web view's own script context
// for replies is dropped after some idle seconds and made anew, and a late
// answer must still reach the page, every time. Slow by nature: the idle
// time is WebKit's, in real seconds.
#include <gmock/gmock.h>

#include <thread>

#include "../gui/gui_support.hpp"

// GTK and WebKit keep what they made until the process ends.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }


namespace kestrun::webshell::gui {
namespace {

TEST(LateReply, AnswersAfterALongIdleWaitReachThePageAndTheWindowStaysUp) {
  ShellRun run(R"js(
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    for (let i = 0; i < 3; i += 1) {
      const late = outcome(shell.invoke('late', [{ round: i }]));
      // A call after the idle seconds, while the late one still waits.
      await pause(10800);
      await report('between' + i, await outcome(shell.invoke('echo', [{ between: i }])));
      await report('late' + i, await late);
    }
    await report('after', await outcome(shell.invoke('echo', [{ still: 'up' }])));
    await done();
  )js");
  run.command("late", [](const AppHandle&, Call& call) {
    std::thread([reply = call.reply, round = wire::to_json_text(std::get<wire::Value>(call.payload))] {
      // Longer than the ten idle seconds after which WebKit drops its context.
      std::this_thread::sleep_for(std::chrono::milliseconds(11500));
      wire::Value error = wire::Value::object();
      error.insert("sentence", wire::Value("the directory could not be reached: no whole answer within the 10000 ms deadline"));
      error.insert("round", wire::Value(round));
      reply.reject(std::move(error));
    }).detach();
  });
  run.command("echo", [](const AppHandle&, Call& call) { call.reply.resolve(std::get<wire::Value>(call.payload)); });

  EXPECT_EQ(run.run(), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(run.report("late" + std::to_string(i)), ::testing::HasSubstr("no whole answer within")) << i;
  }
  EXPECT_EQ(run.report("after"), R"({"ok":{"still":"up"}})");
}

}  // namespace
}  // namespace kestrun::webshell::gui
