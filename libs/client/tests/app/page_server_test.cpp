// Answers of the page server for the addresses the web view asks for.
#include "kestrun/client/app/page_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrun/runtime/log.hpp"

namespace {

using namespace kestrun::client;
using ::testing::HasSubstr;

// Asks serve_app_request() for addresses and checks the status, body, headers and log records of
// its answers. An address loses its query and fragment, is percent-decoded and looked up in the
// file table; a miss leads on to the name with .html, then to index.html inside it, and last to
// the main page. Only when that page cannot be read either does the answer become a 500. The
// smaller parts, percent_decode() and content_type_for(), are tested directly at the end. Most
// tests share the table from site().
const std::string kPage =
    "<!doctype html><html><head><script>window.boot = 1;</script>"
    "<script type=\"module\" src=\"/assets/main-D0FDz9s4.js\"></script></head></html>";
const std::string kMain = "import './x.js'; console.log('main');";
const std::string kBoot = "document.body.dataset.boot = '1';";

// The length of 16 is needed because the header holds zero bytes; without it the string would end
// after 5.
std::string webp() { return std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(64, 'w'); }
std::string png() { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p'); }
std::string jpeg() { return std::string("\xFF\xD8\xFF\xE0", 4) + std::string(64, 'j'); }
std::string woff2() { return "wOF2" + std::string(64, 'f'); }
std::string glb() { return "glTF" + std::string(64, 'g'); }

// Covers each kind of lookup and type, including a .png that holds plain text and pages reachable
// without their extension. Callers keep the returned object alive while they use its table().
BuiltTable site() {
  return BuiltTable::from_files({
      {"/index.html", kPage},
      {"/boot.js", kBoot},
      {"/assets/main-D0FDz9s4.js", kMain},
      {"/assets/main-BR_IjJDI.css", "body{margin:0}"},
      {"/assets/aero-pose.json", "{\"x\":1}"},
      {"/assets/aero-near.glb", glb()},
      {"/assets/barlow-400.woff2", woff2()},
      {"/assets/kit-red.webp", webp()},
      {"/assets/brows.png", png()},
      {"/assets/atlas-1.jpg", jpeg()},
      {"/assets/fake.png", "not a picture"},
      {"/assets/old.mjs", "export {}"},
      {"/assets/notes.txt", "notes"},
      {"/flags/ng.svg", "<svg id=\"ng\"/>"},
      {"/flags/LICENSE", "MIT"},
      {"/about.html", "<p>about</p>"},
      {"/guide/index.html", "<p>guide</p>"},
  });
}

struct Expected {
  std::string_view uri;
  std::string body;
  std::string_view type;
};

TEST(ServeAppRequest, AddressesFindTheirFileOrThePage) {
  const BuiltTable built = site();
  // Traced through the site: /about is found as /about.html, /guide as /guide/index.html, and
  // /rooms/kit matches nothing and gets the main page with status 200. The escapes %6E and %67 are
  // n and g. A double slash is not merged, so //flags/ng.svg also ends at the main page.
  const std::vector<Expected> cases = {
      {"dovozudi://localhost", kPage, "text/html"},
      {"dovozudi://localhost/", kPage, "text/html"},
      {"dovozudi://localhost/index.html", kPage, "text/html"},
      {"dovozudi://localhost/assets/main-D0FDz9s4.js", kMain, "text/javascript"},
      {"dovozudi://localhost/assets/main-D0FDz9s4.js?v=1", kMain, "text/javascript"},
      {"dovozudi://localhost/assets/main-D0FDz9s4.js#x", kMain, "text/javascript"},
      {"dovozudi://localhost/assets/main-D0FDz9s4.js?a=b#c?d", kMain, "text/javascript"},
      {"dovozudi://localhost/boot.js", kBoot, "text/javascript"},
      {"dovozudi://localhost/flags/ng.svg", "<svg id=\"ng\"/>", "image/svg+xml"},
      {"dovozudi://localhost/flags/n%67.svg", "<svg id=\"ng\"/>", "image/svg+xml"},
      {"dovozudi://localhost/flags/%6E%67.svg", "<svg id=\"ng\"/>", "image/svg+xml"},
      {"dovozudi://localhost//flags/ng.svg", kPage, "text/html"},
      {"dovozudi://localhost/about", "<p>about</p>", "text/html"},
      {"dovozudi://localhost/guide", "<p>guide</p>", "text/html"},
      {"dovozudi://localhost/guide/", "<p>guide</p>", "text/html"},
      {"dovozudi://localhost/rooms/kit", kPage, "text/html"},
      {"dovozudi://localhost/assets/missing-AAAAAAAA.js", kPage, "text/html"},
      {"dovozudi://localhost/assets/", kPage, "text/html"},
      {"dovozudi://localhost/../index.html", kPage, "text/html"},
      // Another origin names no file of ours.
      {"https://evil.example/assets/main-D0FDz9s4.js", kPage, "text/html"},
      {"dovozudi://other/boot.js", kPage, "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    AppResponse response = serve_app_request(built.table(), release_policy(), c.uri);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("Content-Type"), c.type);
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "dovozudi://localhost");
  }
}

TEST(ServeAppRequest, ContentTypesFollowTheNameAndTheLeadingBytes) {
  const BuiltTable built = site();
  struct Case {
    std::string_view path;
    std::string_view type;
  };
  // Known leading bytes decide first, then the extension. The .glb file, the fake .png and LICENSE
  // match neither and get text/html.
  const Case cases[] = {
      {"/assets/main-BR_IjJDI.css", "text/css"},
      {"/assets/main-D0FDz9s4.js", "text/javascript"},
      {"/assets/old.mjs", "text/javascript"},
      {"/assets/aero-pose.json", "application/json"},
      {"/assets/aero-near.glb", "text/html"},
      {"/assets/barlow-400.woff2", "application/font-woff"},
      {"/flags/ng.svg", "image/svg+xml"},
      {"/assets/kit-red.webp", "image/webp"},
      {"/assets/brows.png", "image/png"},
      {"/assets/atlas-1.jpg", "image/jpeg"},
      {"/assets/fake.png", "text/html"},
      {"/assets/notes.txt", "text/plain"},
      {"/flags/LICENSE", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    AppResponse response =
        serve_app_request(built.table(), release_policy(), "dovozudi://localhost" + std::string(c.path));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("Content-Type"), c.type);
    // The policy does not follow the Content-Type: LICENSE is sent as text/html, yet carries no
    // policy.
    EXPECT_FALSE(response.header("Content-Security-Policy").has_value());
    // Each path in the cases is in the table, so the result can be read without a check.
    EXPECT_EQ(response.body, *built.table().read(c.path));
  }
}

TEST(ServeAppRequest, HtmlCarriesThePolicyWithTheDigests) {
  const BuiltTable built = site();
  const FileTable& table = built.table();
  AppResponse page = serve_app_request(table, release_policy(), "dovozudi://localhost/");
  auto header = page.header("Content-Security-Policy");
  ASSERT_TRUE(header.has_value());
  // Compares with the same function given this page's digests; the checks below pin single
  // directives independently of it.
  EXPECT_EQ(*header, html_policy_header(release_policy(), table.script_digests,
                                        table.inline_script_digests("/index.html")));
  EXPECT_THAT(*header, HasSubstr("base-uri 'none'"));
  EXPECT_THAT(*header, HasSubstr("object-src 'none'"));
  EXPECT_THAT(*header, HasSubstr("frame-ancestors 'none'"));
  // Ends right after 'unsafe-inline': browsers ignore that word once a digest stands in the same
  // directive, so none may be added to the styles.
  EXPECT_THAT(*header, HasSubstr("; style-src 'self' 'unsafe-inline'; "));
  EXPECT_THAT(*header, HasSubstr("script-src 'self' "));
  // Two script files and the text of the page's inline script, each of which needs its digest to
  // be listed.
  for (const auto& script : {kMain, kBoot, std::string("window.boot = 1;")}) {
    EXPECT_THAT(*header, HasSubstr(sha256_source(script)));
  }
  // Every HTML file gets a header; the headers come in this order.
  AppResponse about = serve_app_request(table, release_policy(), "dovozudi://localhost/about");
  // Stops here on a wrong count, because the lines below index the headers directly.
  ASSERT_EQ(about.headers.size(), 3u);
  EXPECT_EQ(about.headers[0].first, "Content-Type");
  EXPECT_EQ(about.headers[1].first, "Access-Control-Allow-Origin");
  EXPECT_EQ(about.headers[2].first, "Content-Security-Policy");
}

TEST(ServeAppRequest, ABrokenStreamCountsAsMissing) {
  auto good = BuiltTable::from_files({{"/index.html", kPage}});
  // Borrows a valid stream for the page from the first table, so that only /app.js is broken and
  // the fallback has something to serve.
  auto built = BuiltTable::from_stored(
      {{"/index.html", std::string(good.table().files[0].stored)}, {"/app.js", "\x1b\x7f garbage"}},
      {}, {});
  AppResponse response = serve_app_request(built.table(), release_policy(), "dovozudi://localhost/app.js");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kPage);
  EXPECT_EQ(response.header("Content-Type"), "text/html");
}

TEST(ServeAppRequest, NoPageGives500WithThePath) {
  struct Case {
    std::string_view uri;
    std::string body;
  };
  // The body names the address first asked for, decoded and without slash or query, not the last
  // name tried. The bare root is reported as index.html.
  const Case cases[] = {
      {"dovozudi://localhost/", "asset not found: index.html"},
      {"dovozudi://localhost/assets/x.js?v=2", "asset not found: assets/x.js"},
      {"dovozudi://localhost/a%20b", "asset not found: a b"},
  };
  // Here a page entry exists but does not decompress, while the second table has no entries; both
  // must answer alike.
  auto broken = BuiltTable::from_stored({{"/index.html", "not brotli"}, {"/x.css", compress("x", 11)}}, {}, {});
  auto empty = BuiltTable::from_stored({}, {}, {});
  for (const BuiltTable* built : {&broken, &empty}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.uri);
      // A new capture for each case keeps the count at one. Its Error level leaves out the debug
      // records of the single misses.
      kestrun::log::Capture capture(kestrun::log::Level::Error);
      AppResponse response = serve_app_request(built->table(), release_policy(), c.uri);
      EXPECT_EQ(response.status, 500);
      EXPECT_EQ(response.header("Content-Type"), "text/plain");
      EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "dovozudi://localhost");
      EXPECT_FALSE(response.header("Content-Security-Policy").has_value());
      EXPECT_EQ(response.body, c.body);
      ASSERT_EQ(capture.records().size(), 1u);
      EXPECT_EQ(capture.records()[0].message, "asset not found");
    }
  }
}

TEST(ServeAppRequest, EachMissIsLoggedWithTheNameTriedNext) {
  const BuiltTable built = site();
  kestrun::log::Capture capture(kestrun::log::Level::Debug);
  serve_app_request(built.table(), release_policy(), "dovozudi://localhost/rooms");
  auto records = capture.records();
  // Four names are tried and three miss: /rooms, /rooms.html and /rooms/index.html. The fourth,
  // /index.html, is found and logs nothing.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].field_text("path"), "/rooms");
  EXPECT_EQ(records[0].field_text("next"), "/rooms.html");
  EXPECT_EQ(records[1].field_text("next"), "/rooms/index.html");
  EXPECT_EQ(records[2].field_text("next"), "/index.html");
  EXPECT_EQ(records[2].level, kestrun::log::Level::Debug);
}

TEST(ServeAppRequest, HtmlTextIsReadAsUtf8) {
  // C3 A9 is a valid character and passes unchanged; the lone FF becomes the replacement character
  // EF BF BD.
  auto built = BuiltTable::from_files({{"/index.html", "<p>caf\xC3\xA9 \xFF</p>"}});
  AppResponse response = serve_app_request(built.table(), release_policy(), "dovozudi://localhost/");
  EXPECT_EQ(response.body, "<p>caf\xC3\xA9 \xEF\xBF\xBD</p>");
}

TEST(PercentDecode, DecodesEscapesAndReplacesBrokenUtf8) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Incomplete or non-hex escapes stay as text: in %%41 the first sign is kept and %41 becomes A.
  // A plus is not a space. Broken UTF-8 is replaced after decoding: the cut-off E2 82 gives one
  // replacement, but in ED A0 80 the second byte cannot follow the first, so each of the three
  // bytes gets its own. The expected value for %00 needs an explicit length, as a plain literal
  // would be empty.
  const Case cases[] = {
      {"plain", "plain"},
      {"%41%62", "Ab"},
      {"a%2Fb", "a/b"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz", "%zz"},
      {"%%41", "%A"},
      {"a+b", "a+b"},
      {"%C3%A9", "\xC3\xA9"},
      {"%ff", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},
      {"%E2%82x", "\xEF\xBF\xBDx"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"%F4%90%80%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"%00", std::string_view("\0", 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(ContentTypeFor, SvgNameWinsOverBytesAndBytesOverOtherNames) {
  // An .svg name wins even over PNG bytes, while the same bytes override .js in the next line.
  EXPECT_EQ(content_type_for("/x.svg", png()), "image/svg+xml");
  EXPECT_EQ(content_type_for("/x.js", png()), "image/png");
  // For .bin the type is octet-stream, unlike unknown extensions, which give text/html.
  EXPECT_EQ(content_type_for("/x.bin", "data"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/x.csv", "a,b"), "text/csv");
  EXPECT_EQ(content_type_for("/x.jsonld", "{}"), "application/ld+json");
  EXPECT_EQ(content_type_for("/x.ico", "icon"), "image/vnd.microsoft.icon");
  EXPECT_EQ(content_type_for("/x.rtf", "{\\rtf"), "application/rtf");
  EXPECT_EQ(content_type_for("/x.less", ""), "text/css");
  // Extensions are matched with their case, so .JS is unknown here, unlike in
  // compression_quality().
  EXPECT_EQ(content_type_for("/x.JS", "x"), "text/html");
  // The dot belongs to the folder, so the file itself has no extension.
  EXPECT_EQ(content_type_for("/a.b/file", "x"), "text/html");
  EXPECT_EQ(content_type_for("/x.woff", "wOFF...."), "application/font-woff");
  // RIFF alone is too short to be recognized as WebP, and the name gives no help.
  EXPECT_EQ(content_type_for("/short", "RIFF"), "text/html");
}

}  // namespace
