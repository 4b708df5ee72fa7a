// The policies, the digests of scripts and the header of an HTML page.
#include "kestrun/client/app/csp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace {

using namespace kestrun::client;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Checks the content policies of the application, the header made from them for an HTML page, and
// the digests that let scripts run under that header. The table is written out by hand as the
// expected release policy, and the development policy is tested as a copy of it with one change.
// An intended change to the release policy must therefore be made here as well.
const Policy kRelease = {
    {"base-uri", "'none'"},
    {"connect-src", "'self' ipc: blob: data: asset:"},
    {"default-src", "'self'"},
    {"font-src", "'self' data:"},
    {"form-action", "'none'"},
    {"frame-ancestors", "'none'"},
    {"img-src", "'self' data: blob: asset:"},
    {"media-src", "'self' blob: asset:"},
    {"object-src", "'none'"},
    {"script-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"worker-src", "'self' blob:"},
};

TEST(Policies, ReleaseHoldsTheTwelveDirectivesExactly) { EXPECT_EQ(release_policy(), kRelease); }

TEST(Policies, DevelopmentDiffersOnlyByTheDevelopmentSocket) {
  // Starting from a copy means that a second difference between the two policies fails the test.
  Policy expected = kRelease;
  expected["connect-src"] = "'self' ipc: blob: data: asset: ws://localhost:5173";
  EXPECT_EQ(development_policy(), expected);
}

TEST(Policies, OnlyStyleSrcIsExcludedFromAdditions) {
  EXPECT_THAT(modification_exclusions(), ElementsAre("style-src"));
}

TEST(HtmlPolicyHeader, ExtendsScriptSrcWithTheDigestsThenTheInlineOnes) {
  const std::string_view digests[] = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::string_view inline_digests[] = {"'sha256-III='"};
  // The configured sources come first, then the digests of the files, then the inline ones, each
  // list in the order given. Directives are written in order of their names.
  EXPECT_EQ(html_policy_header(release_policy(), digests, inline_digests),
            "base-uri 'none'; "
            "connect-src 'self' ipc: blob: data: asset:; "
            "default-src 'self'; "
            "font-src 'self' data:; "
            "form-action 'none'; "
            "frame-ancestors 'none'; "
            "img-src 'self' data: blob: asset:; "
            "media-src 'self' blob: asset:; "
            "object-src 'none'; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-III='; "
            "style-src 'self' 'unsafe-inline'; "
            "worker-src 'self' blob:");
}

TEST(HtmlPolicyHeader, WithoutDigestsThePolicyStandsAsConfigured) {
  EXPECT_EQ(html_policy_header(release_policy(), {}, {}), policy_text(release_policy()));
  EXPECT_THAT(policy_text(release_policy()), HasSubstr("; script-src 'self'; "));
}

TEST(HtmlPolicyHeader, StyleSrcNeverGainsADigestAndRepeatsAreWrittenOnce) {
  // The same digest is passed three times over both lists and must appear once in script-src. The
  // style directive stays as configured, because browsers ignore 'unsafe-inline' once a digest
  // stands beside it.
  Policy policy = release_policy();
  const std::string_view digests[] = {"'sha256-AAA='", "'sha256-AAA='"};
  const std::string_view inline_digests[] = {"'sha256-AAA='"};
  auto header = html_policy_header(policy, digests, inline_digests);
  EXPECT_THAT(header, HasSubstr("; script-src 'self' 'sha256-AAA='; style-src 'self' 'unsafe-inline'; "));
}

TEST(HtmlPolicyHeader, APolicyWithoutScriptSrcStartsItFromDefaultSrc) {
  // Once a policy has its own script-src, browsers no longer use default-src for scripts. The new
  // directive must therefore repeat 'self' blob: before the digest, or scripts from those sources
  // would stop loading.
  const Policy policy = {{"default-src", "'self' blob:"}, {"object-src", "'none'"}};
  const std::string_view digests[] = {"'sha256-AAA='"};
  EXPECT_EQ(html_policy_header(policy, digests, {}),
            "default-src 'self' blob:; object-src 'none'; script-src 'self' blob: 'sha256-AAA='");
}

TEST(Sha256Source, IsTheBase64OfTheSha256OfTheBytes) {
  EXPECT_EQ(sha256_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(sha256_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_NE(sha256_source("console.log(1)"), sha256_source("console.log(2)"));
}

TEST(Sha256Source, MatchesOpensslOnAFile) {
  kestrun::testing::TempDir dir("csp");
  std::string script;
  // 5000 lines make the input far longer than one 64-byte SHA-256 block, unlike the short texts
  // above. The largest square, 4999 * 4999 = 24990001, still fits an int.
  for (int i = 0; i < 5000; ++i) script += "let v" + std::to_string(i) + " = " + std::to_string(i * i) + ";\n";
  auto path = dir.write("main.js", script);
  // The path is passed as $0 and not pasted into the command, so the shell does not interpret its
  // characters.
  auto child = kestrun::testing::ChildProcess::start(
      {"sh", "-c", "openssl dgst -sha256 -binary \"$0\" | base64", path.string()});
  ASSERT_EQ(child->wait(std::chrono::seconds(20)), 0) << child->output();
  auto lines = child->lines();
  // A digest of 32 bytes is 44 characters in base64, short enough that the tool does not wrap it
  // onto a second line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(sha256_source(script), "'sha256-" + lines[0].text + "'");
}

TEST(InlineScriptSources, DigestsTheTextOfScriptsWithoutSrc) {
  struct Case {
    std::string_view name;
    std::string html;
    std::vector<std::string> scripts;  // the texts whose digests are expected
  };
  // Line ends are turned into plain line feeds before hashing, because the browser hashes the text
  // after its parser has done the same. An empty script still gives a digest, an unterminated one
  // runs to the end of the page, and a repeated one is listed once. A closing tag counts when its
  // name ends there, so </scripty) stays part of the script.
  const std::vector<Case> cases = {
      {"plain", "<p><script>go()</script></p>", {"go()"}},
      {"with attributes", "<script type=\"module\" nonce='x'>a()</script>", {"a()"}},
      {"upper case", "<SCRIPT>b()</Script >", {"b()"}},
      {"external", "<script src=\"/a.js\"></script><script type=module SRC=/b.js></script>", {}},
      {"data-src is no src", "<script data-src=\"x\">c()</script>", {"c()"}},
      {"quoted >", "<script data-x=\"a>b\">d()</script>", {"d()"}},
      {"in a comment", "<!-- <script>e()</script> --><script>f()</script>", {"f()"}},
      {"other tags", "<scripts>g()</scripts><noscript>h</noscript>", {}},
      {"closing tag look-alike", "<script>if (a </scripty) x()</script>", {"if (a </scripty) x()"}},
      {"line ends", "<script>one()\r\ntwo()\rthree()</script>", {"one()\ntwo()\nthree()"}},
      {"empty", "<script></script>", {""}},
      {"unterminated", "<script>tail()", {"tail()"}},
      {"repeated", "<script>r()</script><script>r()</script>", {"r()"}},
      {"no scripts", "<!doctype html><title>x</title>", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> expected;
    for (const auto& text : c.scripts) expected.push_back(sha256_source(text));
    // The result comes back sorted by digest, not in page order, so the expected list is sorted
    // the same way.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(inline_script_sources(c.html), expected);
  }
}

TEST(InlineScriptSources, SortsTheDigests) {
  auto sources = inline_script_sources("<script>z()</script><script>y()</script><script>x()</script>");
  // Fixes the count first, since an empty list would also pass as sorted.
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_TRUE(std::is_sorted(sources.begin(), sources.end()));
}

}  // namespace
