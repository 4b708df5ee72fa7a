// The command bridge from the application's own page: answers, rejections,
// bytes both ways, raw bodies with headers, unknown names, and what a secure
// application scheme gives the page.
#include <gmock/gmock.h>

#include <thread>

#include "gui_support.hpp"

// GTK and WebKit keep what they made until the process ends.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace kestrun::webshell::gui {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(Bridge, CallsFromTheApplicationPageSettleWithTheCommandsAnswers) {
  ShellRun run(R"js(
    await report('json', await outcome(shell.invoke('echo', [{ ride: 'north loop', laps: 3, ratio: 0.5 }])));
    await report('no_args', await outcome(shell.invoke('echo', [])));
    await report('text_failure', await outcome(shell.invoke('fail_text', [])));
    await report('sentence_failure', await outcome(shell.invoke('fail_sentence', [])));
    await report('bytes', await outcome(shell.invoke('bytes', [])));
    await report('empty_bytes', await outcome(shell.invoke('empty_bytes', [])));
    await report('later', await outcome(shell.invoke('later', [])));
    await report('unknown', await outcome(shell.invoke('nope', [])));
    await report('silent', await outcome(shell.invoke('silent', [])));
    await report('internal', await outcome(window.__dovozudiBridge.invoke('echo', [{ via: 'internal' }])));
    await report('bad_params', await outcome(shell.invoke('echo', 'not a list')));
    await done();
  )js");
  run.command("echo", [](const AppHandle&, Call& call) { call.reply.resolve(std::get<wire::Value>(call.payload)); });
  run.command("fail_text", [](const AppHandle&, Call& call) { call.reply.reject(wire::Value("No trainer is paired")); });
  run.command("fail_sentence", [](const AppHandle&, Call& call) {
    wire::Value error = wire::Value::object();
    error.insert("sentence", wire::Value("The ride could not start."));
    error.insert("detail", wire::Value("the directory could not be reached"));
    call.reply.reject(std::move(error));
  });
  run.command("bytes", [](const AppHandle&, Call& call) {
    call.reply.resolve_bytes(std::string("\x00\x01\xfe\xff KSW1", 9));
  });
  run.command("empty_bytes", [](const AppHandle&, Call& call) { call.reply.resolve_bytes(""); });
  // Answered from another thread, after the handler has returned.
  run.command("later", [](const AppHandle&, Call& call) {
    std::thread([reply = call.reply] { reply.resolve(wire::Value("from a worker")); }).detach();
  });
  // Takes the call and drops it without a word.
  run.command("silent", [](const AppHandle&, Call&) {});

  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.report("json"), R"({"ok":{"laps":3,"ratio":0.5,"ride":"north loop"}})");
  EXPECT_EQ(run.report("no_args"), R"({"ok":{}})");
  EXPECT_EQ(run.report("text_failure"), R"({"err":"No trainer is paired"})");
  EXPECT_EQ(run.report("sentence_failure"),
            R"({"err":{"detail":"the directory could not be reached","sentence":"The ride could not start."}})");
  EXPECT_EQ(run.report("bytes"), R"({"ok":{"bytes":[0,1,254,255,32,75,83,87,49]}})");
  EXPECT_EQ(run.report("empty_bytes"), R"({"ok":{"bytes":[]}})");
  EXPECT_EQ(run.report("later"), R"({"ok":"from a worker"})");
  EXPECT_EQ(run.report("unknown"), R"({"err":"Command nope not found"})");
  EXPECT_EQ(run.report("silent"), R"({"err":"Command silent gave no answer"})");
  EXPECT_EQ(run.report("internal"), R"({"ok":{"via":"internal"}})");
  EXPECT_EQ(run.report("bad_params"), R"({"err":"Error: invoke takes its parameters as a list"})");
}

TEST(Bridge, ARawBodyArrivesWithItsHeadersIntact) {
  ShellRun run(R"js(
    const bytes = new Uint8Array(70000);
    for (let i = 0; i < bytes.length; i += 1) bytes[i] = (i * 7) & 0xff;
    const headers = { 'route-id': 'alpe', 'capture-version': '3', look: 'dusk', ix: '-2', iz: '15', note: 'ü → ok' };
    await report('put', await outcome(shell.invoke('map_picture_put', [bytes, { headers }])));
    // A view into a larger buffer sends only its own bytes.
    const big = new Uint8Array([9, 9, 1, 2, 3, 9]);
    await report('view', await outcome(shell.invoke('map_picture_put', [big.subarray(2, 5), { headers: {} }])));
    await done();
  )js");
  std::vector<RawBody> bodies;
  run.command("map_picture_put", [&bodies](const AppHandle&, Call& call) {
    bodies.push_back(std::get<RawBody>(call.payload));
    call.reply.resolve(nullptr);
  });

  EXPECT_EQ(run.run(), 0);
  ASSERT_EQ(bodies.size(), 2u) << run.reports_text();
  ASSERT_EQ(bodies[0].bytes.size(), 70000u);
  bool intact = true;
  for (std::size_t i = 0; i < bodies[0].bytes.size(); ++i) {
    intact = intact && static_cast<unsigned char>(bodies[0].bytes[i]) == ((i * 7) & 0xff);
  }
  EXPECT_TRUE(intact);
  EXPECT_THAT(bodies[0].headers,
              ElementsAre(Pair("capture-version", "3"), Pair("ix", "-2"), Pair("iz", "15"), Pair("look", "dusk"),
                          Pair("note", "ü → ok"), Pair("route-id", "alpe")));
  EXPECT_EQ(bodies[1].bytes, std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(bodies[1].headers.empty());
  EXPECT_EQ(run.report("put"), R"({"ok":null})");
}

TEST(Bridge, TheApplicationSchemeIsASecureContext) {
  ShellRun run(R"js(
    await report('secure', window.isSecureContext);
    await report('uuid', typeof crypto.randomUUID === 'function' && /^[0-9a-f-]{36}$/.test(crypto.randomUUID()));
    await report('worklet', typeof AudioWorkletNode === 'function');
    await report('clipboard', typeof navigator.clipboard?.writeText === 'function');
    await report('origin', location.origin);
    await done();
  )js");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(run.report("secure"), "true");
  EXPECT_EQ(run.report("uuid"), "true");
  EXPECT_EQ(run.report("worklet"), "true");
  EXPECT_EQ(run.report("clipboard"), "true");
  EXPECT_EQ(run.report("origin"), R"("dovozudi://localhost")");
}

}  // namespace
}  // namespace kestrun::webshell::gui
