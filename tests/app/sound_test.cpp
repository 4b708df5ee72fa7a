// The built dovozudi's sound reaching a real audio server: a private
// PulseAudio daemon whose only sink is a null sink, recorded from its
// monitor while xdotool presses the window's controls. The rider's path is
// driven as it is seen on a 1600x1000 screen: the first start's sign-in and
// name scenes, the hub, and the Sound pane of the settings screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <thread>

#include "app_support.hpp"
#include "first_start.hpp"
#include "kestrun/testing/dbus.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "kestrun/testing/xvfb.hpp"

namespace kestrun::apptest {
namespace {

constexpr int kRate = 48000;
// Far below a press at any audible volume (about 0.2 of full scale at the
// default volumes), far above what a null sink adds by itself (nothing).
constexpr double kSilence = 0.002;

// Where the Sound pane's controls are on the full-screen window.
constexpr Point kSoundCategory{300, 323};
constexpr Point kMasterThumb{1249, 262};
constexpr Point kMasterTrack{1200, 262};  // orange only while Master is above 0.5
constexpr Point kBackToHub{68, 34};
// "Choose tunes…" in the Sound pane; the layout may sit a few pixels higher
// or lower than in Chromium, so a few heights along the button are tried.
constexpr int kChooseTunesX = 1281;
constexpr int kChooseTunesY[] = {616, 606, 626, 596, 636};
constexpr Point kPickerNone{1208, 229};
constexpr Point kPickerFirstSwitch{1211, 287};
constexpr Point kPickerDone{1190, 850};

// A PulseAudio daemon of its own, reached only through its socket in `dir`.
class PulseServer {
 public:
  explicit PulseServer(const testing::TempDir& dir) : socket_((dir / "native").string()) {
    std::filesystem::create_directories(dir / "runtime");
    auto script = dir.write("server.pa",
                            "load-module module-native-protocol-unix auth-anonymous=1 socket=" + socket_ +
                                "\n"
                                "load-module module-null-sink sink_name=capture rate=48000 channels=2\n"
                                "set-default-sink capture\n");
    testing::Environment env = testing::Environment::inherit();
    env.set("HOME", dir.path().string())
        .set("XDG_CONFIG_HOME", (dir / "config").string())
        .set("PULSE_RUNTIME_PATH", (dir / "runtime").string())
        .unset("PULSE_SERVER")
        .unset("DBUS_SESSION_BUS_ADDRESS");
    daemon_ = testing::ChildProcess::start({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                            "--use-pid-file=no", "--system=false", "--log-target=stderr",
                                            "-F", script.string()},
                                           env);
    ready_ = eventually([&] { return tool_status({"pactl", "info"}) == 0; }, 20s);
  }
  ~PulseServer() { daemon_->stop(); }

  bool ready() const { return ready_; }
  std::string output() const { return daemon_->output(); }
  testing::Environment environment() const {
    testing::Environment env = testing::Environment::inherit();
    env.set("PULSE_SERVER", "unix:" + socket_);
    return env;
  }
  std::string run(std::vector<std::string> argv) const { return run_tool(std::move(argv), environment()); }
  int tool_status(std::vector<std::string> argv) const {
    int status = -1;
    run_tool(std::move(argv), environment(), &status);
    return status;
  }

 private:
  std::string socket_;
  std::unique_ptr<testing::ChildProcess> daemon_;
  bool ready_ = false;
};

class DovozudiSound : public ::testing::Test {
 protected:
  testing::XvfbSession xvfb{1600, 1000};
  testing::DbusBus bus;
  testing::TempDir home{"kestrun-sound"};
  testing::TempDir audio{"kestrun-pulse"};
  PulseServer pulse{audio};
  FirstStart first{bus};

  void SetUp() override { ASSERT_TRUE(pulse.ready()) << pulse.output(); }

  testing::Environment environment() const {
    testing::Environment env = xvfb.environment();
    env.merge(bus.environment()).merge(pulse.environment());
    return first.environment(app_environment(env, home.path()));
  }

  std::string colour_at(Point at) { return apptest::colour_at(xvfb.display(), at); }
  void click(unsigned long window, Point at) { apptest::click(window, at, xvfb.environment()); }
  bool press_until(unsigned long window, Point at, const std::function<bool()>& shown) {
    return apptest::press_until(window, at, xvfb.environment(), shown);
  }

  // The loudest sample on the sink's monitor from just before `act` until
  // `window` after it, as a fraction of full scale.
  double loudest_around(const std::function<void()>& act, std::chrono::milliseconds window) {
    auto raw = audio / "recording.raw";
    std::filesystem::remove(raw);
    auto recorder = testing::ChildProcess::start({"parec", "--device=capture.monitor", "--latency-msec=20",
                                                  "--format=s16le", "--rate=" + std::to_string(kRate),
                                                  "--channels=2", "--raw", raw.string()},
                                                 pulse.environment());
    bool recording = eventually([&] { return !pulse.run({"pactl", "list", "short", "source-outputs"}).empty(); }, 10s);
    EXPECT_TRUE(recording) << recorder->output();
    act();
    std::this_thread::sleep_for(window);
    recorder->stop();
    std::string stat = run_tool({"sox", "-t", "raw", "-r", std::to_string(kRate), "-e", "signed", "-b", "16", "-c",
                                 "2", raw.string(), "-n", "stat"},
                                testing::Environment::inherit());
    std::smatch found;
    if (!std::regex_search(stat, found, std::regex(R"(Maximum amplitude:\s+([0-9.]+))"))) {
      ADD_FAILURE() << "sox gave no amplitude: " << stat;
      return -1;
    }
    return std::stod(found[1].str());
  }
};

TEST_F(DovozudiSound, APressOnTheHubIsHeardAndNothingWithMasterAtZero) {
  if (!KESTRUN_APP_HAS_WEB) GTEST_SKIP() << "this build carries no front end";
  auto started = start_full_screen(testing::bin_dir() / "dovozudi", environment(), xvfb.environment(), xvfb.width(),
                                   xvfb.height());
  ASSERT_NE(started.window, 0u) << started.why;
  auto& app = started.app;
  const unsigned long window = started.window;

  auto on_hub = [&] { return colour_at(kHubFtpOffer) == kAccent; };
  auto off_hub = [&] { return colour_at(kHubFtpOffer) != kAccent; };

  // A fresh rider lands in onboarding; signing in and naming the rider lead
  // to the hub (and wake the sound on the way).
  ASSERT_EQ(first.reach_hub(window, xvfb.display(), xvfb.environment()), "") << app->output();

  // The hub's Settings button: its press and the warp to the settings screen.
  double heard = loudest_around([&] { click(window, kHubSettings); }, 2s);
  EXPECT_GT(heard, kSilence) << pulse.output();
  ASSERT_TRUE(eventually(off_hub, 10s));

  // Master to 0 in the Sound pane: the slider's thumb, then Home.
  ASSERT_TRUE(press_until(window, kSoundCategory, [&] { return colour_at(kMasterTrack) == kAccent; }));
  click(window, kMasterThumb);
  run_tool({"xdotool", "key", "Home"}, xvfb.environment());
  ASSERT_TRUE(eventually([&] { return colour_at(kMasterTrack) != kAccent; }, 10s));
  ASSERT_TRUE(press_until(window, kBackToHub, on_hub));

  double muted = loudest_around([&] { click(window, kHubSettings); }, 2s);
  EXPECT_LE(muted, kSilence);
  RecordProperty("loudest_press", std::to_string(heard));
  RecordProperty("loudest_press_muted", std::to_string(muted));
  EXPECT_TRUE(eventually(off_hub, 10s));
  app->stop();
}

TEST_F(DovozudiSound, MusicPlaysAfterAFirstClickAndStopsWhenEveryTuneIsOff) {
  if (!KESTRUN_APP_HAS_WEB) GTEST_SKIP() << "this build carries no front end";
  auto started = start_full_screen(testing::bin_dir() / "dovozudi", environment(), xvfb.environment(), xvfb.width(),
                                   xvfb.height());
  ASSERT_NE(started.window, 0u) << started.why;
  auto& app = started.app;
  const unsigned long window = started.window;
  auto on_hub = [&] { return colour_at(kHubFtpOffer) == kAccent; };
  ASSERT_EQ(first.reach_hub(window, xvfb.display(), xvfb.environment()), "") << app->output();

  // The first tune renders offline before it starts; it then plays on its own.
  double playing = 0;
  ASSERT_TRUE(eventually([&] {
    playing = loudest_around([] {}, 1500ms);
    return playing > kSilence;
  }, 40s)) << app->output();

  // Settings, Sound, "Choose tunes…", then the picker's "None".
  ASSERT_TRUE(press_until(window, kHubSettings, [&] { return !on_hub(); }));
  ASSERT_TRUE(press_until(window, kSoundCategory, [&] { return colour_at(kMasterTrack) == kAccent; }));
  // The picker's "Done" is orange; a press beside the button opens nothing.
  auto picker_open = [&] { return colour_at(kPickerDone) == kAccent; };
  bool picker = false;
  for (int y : kChooseTunesY) {
    click(window, {kChooseTunesX, y});
    if ((picker = eventually(picker_open, 5s))) break;
  }
  ASSERT_TRUE(picker) << "the tune picker did not open";
  // The first row's switch is orange while "Lift" is on.
  ASSERT_TRUE(eventually([&] { return colour_at(kPickerFirstSwitch) == kAccent; }, 5s));
  click(window, kPickerNone);
  EXPECT_TRUE(eventually([&] { return colour_at(kPickerFirstSwitch) != kAccent; }, 5s));
  // The music fades out over 0.6 s; the audio server's own buffering may
  // hold a little more. Then it stays silent.
  EXPECT_TRUE(eventually([&] { return loudest_around([] {}, 1s) <= kSilence; }, 30s));
  double silent = loudest_around([] {}, 2s);
  EXPECT_LE(silent, kSilence);
  RecordProperty("loudest_music", std::to_string(playing));
  RecordProperty("loudest_every_tune_off", std::to_string(silent));
  app->stop();
}

}  // namespace
}  // namespace kestrun::apptest
