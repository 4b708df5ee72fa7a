// The asset scheme in the real web view: the page fetches scoped files whole
// and by range and sees the statuses, headers and bytes; links and dot
// segments that lead out are refused; an image shows; and a short H.264
// clip plays in a <video>.
#include <gmock/gmock.h>

#include <fstream>

#include "gui_support.hpp"
#include "kestrun/webshell/asset.hpp"

namespace kestrun::webshell::gui {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The test pages may read local files as the application's page does.
constexpr std::string_view kAssetPolicy =
    "default-src 'self'; script-src 'self'; img-src 'self' asset:; connect-src 'self' asset:; "
    "media-src 'self' asset:";

std::string digits(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('0' + i % 10);
  return out;
}

// Runs a program to its end; false when it fails.
bool run_program(std::vector<std::string> argv) {
  auto child = testing::ChildProcess::start(std::move(argv));
  return child->wait(60s) == 0;
}

// Fetches each case and reports what the page saw of the answer.
constexpr std::string_view kFetchCases = R"js(
const seen = async ([url, range]) => {
  try {
    const response = await fetch(url, range ? { headers: { Range: range } } : {});
    const bytes = new Uint8Array(await response.arrayBuffer());
    const header = (name) => response.headers.get(name);
    return {
      status: response.status,
      length: header('Content-Length'),
      range: header('Content-Range'),
      accept: header('Accept-Ranges'),
      type: header('Content-Type'),
      text: new TextDecoder().decode(bytes),
    };
  } catch (error) {
    return { error: String(error) };
  }
};
for (const [name, url, range] of cases) await report(name, await seen([url, range]));
const picture = async (url) => {
  const image = new Image();
  image.src = url;
  try {
    await image.decode();
    return { width: image.naturalWidth, height: image.naturalHeight };
  } catch (error) {
    return { error: String(error) };
  }
};
await report('image', await picture(pictureUrl));
await report('image_outside', await picture(outsidePictureUrl));
await done();
)js";

class AssetScheme : public ::testing::Test {
 protected:
  AssetScheme() {
    dir.write("served/clip.bin", digits(1000));
    dir.write("served/My Routes/é ~x/100% a.json", "{\"round\":\"trip\"}");
    dir.write("served/sub/deep/c.json", "deep");
    dir.write("other/secret.txt", "secret");
    fs::create_symlink(dir / "other" / "secret.txt", dir / "served" / "leak.txt");
  }
  fs::path served() const { return dir / "served"; }

  testing::TempDir dir{"kestrun-asset-page"};
};

TEST_F(AssetScheme, ThePageReadsScopedFilesWholeAndByRangeAndNothingElse) {
  ASSERT_TRUE(run_program({"convert", "-size", "6x4", "xc:#2A7AE2", (served() / "sub" / "deep" / "p.png").string()}));
  ASSERT_TRUE(run_program({"convert", "-size", "6x4", "xc:#2A7AE2", (dir / "other" / "p.png").string()}));
  const std::string clip = asset_url(served() / "clip.bin");
  const std::vector<std::array<std::string, 3>> cases = {
      {"whole", clip, ""},
      {"first_hundred", clip, "bytes=0-99"},
      {"from_900", clip, "bytes=900-"},
      {"last_ten", clip, "bytes=-10"},
      {"past_the_end", clip, "bytes=1000-"},
      {"two_down", asset_url(served() / "sub" / "deep" / "c.json"), ""},
      {"odd_names", asset_url(served() / "My Routes" / "é ~x" / "100% a.json"), ""},
      {"link_out", asset_url(served() / "leak.txt"), ""},
      {"dots_out", asset_url(served()) + "/%2e%2e/other/secret.txt", ""},
      {"not_allowed", asset_url(dir / "other" / "secret.txt"), ""},
      {"missing", asset_url(served() / "missing.mp4"), ""},
  };
  wire::Value::Array list;
  for (const auto& [name, url, range] : cases) {
    list.emplace_back(wire::Value(wire::Value::Array{wire::Value(name), wire::Value(url), wire::Value(range)}));
  }
  std::string scenario = "const cases = " + wire::to_json_text(wire::Value(std::move(list))) + ";\n";
  scenario += "const pictureUrl = " + wire::to_json_text(wire::Value(asset_url(served() / "sub" / "deep" / "p.png"))) + ";\n";
  scenario += "const outsidePictureUrl = " + wire::to_json_text(wire::Value(asset_url(dir / "other" / "p.png"))) + ";\n";
  scenario += kFetchCases;

  ShellRun run(scenario);
  run.policy() = kAssetPolicy;
  std::vector<std::string> refusals;
  std::mutex mutex;
  run.on_line([&](std::string_view line) {
    if (line.find("kestrun_webshell::asset") == std::string_view::npos) return;
    std::lock_guard lock(mutex);
    refusals.emplace_back(line);
  });
  run.configure([this](Builder& builder) {
    builder.setup([this](AppHandle& app) -> kestrun::expected<void, std::string> {
      auto allowed = app.asset_scope().allow_directory(served(), true);
      if (!allowed) return kestrun::unexpected(allowed.error().text());
      return {};
    });
  });
  ASSERT_EQ(run.run(), 0) << run.reports_text();

  const std::string ten = digits(1000);
  auto seen = [](int status, std::string length, std::string range, std::string type, std::string text) {
    auto value = wire::Value::object();
    value.insert("status", wire::Value(status));
    value.insert("length", length.empty() ? wire::Value() : wire::Value(length));
    value.insert("range", range.empty() ? wire::Value() : wire::Value(range));
    value.insert("accept", type.empty() ? wire::Value() : wire::Value("bytes"));
    value.insert("type", type.empty() ? wire::Value() : wire::Value(type));
    value.insert("text", wire::Value(text));
    return wire::to_json_text(value);
  };
  EXPECT_EQ(run.report("whole"), seen(200, "1000", "", "application/octet-stream", ten));
  EXPECT_EQ(run.report("first_hundred"), seen(206, "100", "bytes 0-99/1000", "application/octet-stream", ten.substr(0, 100)));
  EXPECT_EQ(run.report("from_900"), seen(206, "100", "bytes 900-999/1000", "application/octet-stream", ten.substr(900)));
  EXPECT_EQ(run.report("last_ten"), seen(206, "10", "bytes 990-999/1000", "application/octet-stream", ten.substr(990)));
  EXPECT_EQ(run.report("past_the_end"), seen(416, "0", "bytes */1000", "", ""));
  EXPECT_EQ(run.report("two_down"), seen(200, "4", "", "application/json", "deep"));
  EXPECT_EQ(run.report("odd_names"), seen(200, "16", "", "application/json", "{\"round\":\"trip\"}"));
  for (const char* refused : {"link_out", "dots_out", "not_allowed"}) {
    EXPECT_EQ(run.report(refused), seen(403, "0", "", "", "")) << refused;
  }
  EXPECT_EQ(run.report("missing"), seen(404, "0", "", "", ""));
  EXPECT_EQ(run.report("image"), R"({"height":4,"width":6})");
  EXPECT_THAT(run.report("image_outside"), HasSubstr("error"));
  EXPECT_GE(run.handle().asset_scope().answered(206), 3u);
  // Only the refusals are logged: the three reads and the image outside.
  std::lock_guard lock(mutex);
  EXPECT_EQ(refusals.size(), 4u) << ::testing::PrintToString(refusals);
  for (const auto& line : refusals) EXPECT_THAT(line, HasSubstr("the page may not read this file"));
}

// First hands the clip's address to a <video> as it is, and reports how
// that went; then plays it through Media Source Extensions from ranged
// fetches of the same address, as the page's HLS player does, waits until
// it can play through and its time moves, and asks for a screenshot while
// the picture shows.
constexpr std::string_view kPlayClip = R"js(
const video = document.createElement('video');
video.muted = true;
video.playsInline = true;
video.style.cssText = 'position:fixed;left:0;top:0;width:320px;height:240px;background:#000';
document.body.style.background = '#0a0d14';
document.body.append(video);
const until = (test, ms) =>
  new Promise((resolve) => {
    const started = performance.now();
    const look = () => (test() || performance.now() - started > ms ? resolve(test()) : setTimeout(look, 50));
    look();
  });
const direct = await new Promise((resolve) => {
  video.addEventListener('error', () => resolve({ error: video.error.code, message: video.error.message }), { once: true });
  video.addEventListener('canplaythrough', () => resolve({ ready_state: video.readyState }), { once: true });
  setTimeout(() => resolve({ stalled: video.readyState }), 15000);
  video.src = clipUrl;
});
await report('direct', direct);
video.removeAttribute('src');
video.load();

const type = 'video/mp4; codecs="avc1.42C01E"';
await report('mse_type', MediaSource.isTypeSupported(type));
const source = new MediaSource();
video.src = URL.createObjectURL(source);
await new Promise((resolve) => source.addEventListener('sourceopen', resolve, { once: true }));
const buffer = source.addSourceBuffer(type);
const statuses = [];
let at = 0;
let size = Infinity;
while (at < size) {
  const response = await fetch(clipUrl, { headers: { Range: `bytes=${at}-${at + 16383}` } });
  statuses.push(response.status);
  if (response.status !== 206) break;
  size = Number(response.headers.get('Content-Range').split('/')[1]);
  const chunk = await response.arrayBuffer();
  buffer.appendBuffer(chunk);
  await new Promise((resolve) => buffer.addEventListener('updateend', resolve, { once: true }));
  at += chunk.byteLength;
}
await report('statuses', [...new Set(statuses)]);
source.endOfStream();
await until(() => video.readyState >= 4, 15000);
await report('ready_state', video.readyState);
await video.play().catch((error) => report('play', String(error)));
const first = video.currentTime;
await until(() => video.currentTime > first + 0.3, 10000);
await report('advanced', { from: first, to: video.currentTime });
video.pause();
await report('size', { width: video.videoWidth, height: video.videoHeight });
await shell.invoke('shoot', []);
await report('error', video.error ? video.error.code : null);
await done();
)js";

TEST_F(AssetScheme, AShortH264ClipPlaysInAVideoFromRangedReads) {
  const fs::path clip = served() / "probe.mp4";
  // Two seconds of a test picture, fragmented as HLS segments are.
  ASSERT_TRUE(run_program({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc=size=320x240:rate=25", "-t", "2", "-an", "-c:v", "libx264", "-profile:v",
                           "baseline", "-level", "3.0", "-pix_fmt", "yuv420p", "-g", "25", "-movflags",
                           "frag_keyframe+empty_moov+default_base_moof", clip.string()}));
  ASSERT_GT(fs::file_size(clip), 16384u) << "the clip should take more than one read";
  ShellRun run("const clipUrl = " + wire::to_json_text(wire::Value(asset_url(clip))) + ";\n" + std::string(kPlayClip));
  run.policy() = std::string(kAssetPolicy) + " blob:";
  run.configure([clip](Builder& builder) {
    builder.setup([clip](AppHandle& app) -> kestrun::expected<void, std::string> {
      auto allowed = app.asset_scope().allow_file(clip);
      if (!allowed) return kestrun::unexpected(allowed.error().text());
      return {};
    });
  });
  const auto png = results_dir() / "webshell-asset-video.png";
  std::thread shooter;
  run.command("shoot", [&shooter, png](const AppHandle&, Call& call) {
    shooter = std::thread([png, reply = call.reply] {
      GuiEnvironment::xvfb().screenshot(png);
      reply.resolve(nullptr);
    });
  });
  ASSERT_EQ(run.run(), 0) << run.reports_text();
  if (shooter.joinable()) shooter.join();

  // WebKitGTK hands a <video>'s address to GStreamer, which has no source
  // for a custom scheme: the element fails with MEDIA_ERR_SRC_NOT_SUPPORTED
  // before it asks the scheme for a byte. Recorded, so that a WebKitGTK
  // that plays it shows here.
  RecordProperty("direct_src", run.report("direct"));
  EXPECT_THAT(run.report("direct"), ::testing::AnyOf(std::string(R"({"error":4,"message":""})"),
                                                     HasSubstr("ready_state")));
  EXPECT_EQ(run.report("mse_type"), "true");
  EXPECT_EQ(run.report("statuses"), "[206]");
  EXPECT_EQ(run.report("error"), "null") << run.reports_text();
  EXPECT_EQ(run.report("ready_state"), "4");
  auto advanced = wire::parse_value(run.report("advanced"));
  ASSERT_TRUE(advanced.has_value()) << run.reports_text();
  EXPECT_GT(advanced->find("to")->as_f64(), advanced->find("from")->as_f64() + 0.3);
  EXPECT_EQ(run.report("size"), R"({"height":240,"width":320})");
  EXPECT_GE(run.handle().asset_scope().answered(206), 2u);
  // The test picture's colour bars, where the page's ground would be.
  ASSERT_TRUE(fs::exists(png));
  int coloured = 0;
  for (int x = 20; x < 320; x += 40) {
    const std::string at = pixel(png, x, 60);
    if (at != "#0A0D14" && at != "#000000" && at != "#FFFFFF") ++coloured;
  }
  EXPECT_GE(coloured, 5);
}

}  // namespace
}  // namespace kestrun::webshell::gui
