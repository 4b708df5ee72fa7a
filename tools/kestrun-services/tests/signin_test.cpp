// The sign-in service as the client's OAuth flow meets it: the authorize
// checks, the single-use code with its PKCE verifier, and the renewal.
#include "services/codec.hpp"
#include "services/options.hpp"
#include "services_testing.hpp"

namespace kestrun::services::testing {
namespace {

// Walks the sign-in service through its flow over HTTPS: an authorize request yields a redirect
// carrying a code, the code and its verifier are posted for tokens, and the tokens are read back
// or tried on the directory. The fixture's helpers build each step from the one before, with
// defaults that succeed, so a test spoils one thing and looks at the refusal. The verifier and
// challenge belong together: the challenge is the URL-safe Base64 of the verifier's SHA-256, and
// changing one without the other breaks the exchanges that should succeed.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kRedirect = "http://127.0.0.1:8124/callback";

class SignIn : public kestrun::testing::ServicesFixture {
 protected:
  // The defaults make a request that is accepted, so a test that changes one field knows which
  // field caused a refusal.
  struct Params {
    std::string client_id = std::string(DEFAULT_CLIENT_ID);
    std::string redirect_uri = kRedirect;
    std::string response_type = "code";
    std::string scope = "openid profile offline_access";
    std::string challenge = kChallenge;
    std::string method = "S256";
  };

  Answer authorize() { return authorize(Params()); }
  Answer authorize(const Params& p) {
    // The values are escaped because the redirect holds ":" and "/" and the scope holds spaces.
    // The state is fixed, and code_from expects that same st-1 back.
    std::string query = "client_id=" + form_escape(p.client_id) + "&redirect_uri=" + form_escape(p.redirect_uri) +
                        "&response_type=" + form_escape(p.response_type) + "&scope=" + form_escape(p.scope) +
                        "&state=st-1&code_challenge=" + form_escape(p.challenge) +
                        "&code_challenge_method=" + form_escape(p.method) + "&prompt=consent";
    // httplib follows no redirect unless told to, so the 302 itself comes back and nothing has to
    // listen on the redirect's port.
    return https_get(standin().signin_url(), standin().ca_file(), "/oauth/authorize?" + query);
  }

  // The code of a 302 to the redirect.
  std::string code_from(const Answer& answer) {
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and do not compile
    // in a function that returns a string.
    EXPECT_EQ(answer.status, 302) << answer.body;
    const std::string location = answer.header("Location");
    const std::string prefix = std::string(kRedirect) + "?code=";
    EXPECT_TRUE(location.starts_with(prefix)) << location;
    EXPECT_TRUE(location.ends_with("&state=st-1")) << location;
    // The prefix holds no "&", so the first one ends the code: "?code=abc&state=st-1" gives "abc".
    const std::size_t end = location.find('&');
    return location.substr(prefix.size(), end - prefix.size());
  }

  Answer token(const std::string& form, const std::string& type = "application/x-www-form-urlencoded") {
    return https_post(standin().signin_url(), standin().ca_file(), "/oauth/token", form, type);
  }

  std::string exchange_form(const std::string& code, const std::string& verifier,
                            const std::string& redirect = kRedirect) {
    // The redirect is sent a second time because the service holds it against the one the code was
    // issued for.
    return "grant_type=authorization_code&code=" + form_escape(code) + "&redirect_uri=" + form_escape(redirect) +
           "&client_id=" + std::string(DEFAULT_CLIENT_ID) + "&code_verifier=" + form_escape(verifier);
  }
};

// Returns the claims, the middle of the three dot-separated parts of a JWT. The signature is not
// checked; for "aa.bb.cc" the dots are at 2 and 5, and "bb" is decoded.
Value claims_of(const std::string& jwt) {
  const std::size_t first = jwt.find('.');
  const std::size_t second = jwt.find('.', first + 1);
  EXPECT_NE(second, std::string::npos) << jwt;
  std::string segment = jwt.substr(first + 1, second - first - 1);
  // URL-safe Base64 without padding; the program itself never decodes it.
  std::string bits;
  std::string out;
  // A character's position is its 6-bit value; "-" and "_" stand where ordinary Base64 has "+" and
  // "/".
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  int buffer = 0;
  int count = 0;
  for (const char c : segment) {
    const auto at = alphabet.find(c);
    EXPECT_NE(at, std::string::npos) << segment;
    // Each character adds 6 bits, and a byte is taken off once 8 are waiting. "eyJ" has the values
    // 30, 50 and 9: after two, buffer is 1970 with 12 bits, and 1970 >> 4 is 123, "{". The third
    // makes 10 bits and gives 34, a double quote. Bits already used stay in buffer, and the mask
    // drops them.
    buffer = buffer << 6 | static_cast<int>(at);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(buffer >> count & 0xff);
    }
  }
  // Fewer than 8 bits left at the end are only filler and are not written out.
  return json(out);
}

TEST_F(SignIn, TheExampleVerifierRedeemsTheCodeOnceForJwtShapedTokens) {
  const std::string code = code_from(authorize());
  const Answer granted = token(exchange_form(code, kVerifier));
  ASSERT_EQ(granted.status, 200) << granted.body;
  EXPECT_EQ(granted.header("Cache-Control"), "no-store");
  const Value tokens = json(granted.body);
  EXPECT_FALSE(text_of(tokens, "access_token").empty());
  EXPECT_FALSE(text_of(tokens, "refresh_token").empty());
  const Value claims = claims_of(text_of(tokens, "id_token"));
  // No test step has named an account here, so this is the one signed in by default.
  EXPECT_EQ(text_of(claims, "sub"), "u1");
  ASSERT_NE(claims.find("exp"), nullptr);
  EXPECT_TRUE(claims.find("exp")->is_integer());
  EXPECT_EQ(text_of(claims, "given_name"), "Test");
  EXPECT_EQ(text_of(claims, "family_name"), "Rider");

  // Its ID token passes the directory.
  EXPECT_EQ(directory_post(standin(), "session", text_of(tokens, "id_token")).status, 200);

  // The very form that was granted above, so only the spent code can explain the refusal.
  const Answer again = token(exchange_form(code, kVerifier));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(text_of(json(again.body), "error"), "invalid_grant");
}

TEST_F(SignIn, AWrongVerifierIsRefusedAndSpendsTheCode) {
  const std::string code = code_from(authorize());
  // 43 characters is the shortest verifier PKCE allows, so this one fails for not matching the
  // challenge and not for its length.
  const Answer wrong = token(exchange_form(code, std::string(43, 'x')));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(text_of(json(wrong.body), "error"), "invalid_grant");
  // Even the right verifier comes too late: the failed attempt has used up the code.
  EXPECT_EQ(token(exchange_form(code, kVerifier)).status, 400);
}

TEST_F(SignIn, TheTokenRequestMustMatchItsCodeAndBeAForm) {
  struct Case {
    std::string name;
    std::string form;
    std::string type;
    std::string error;
  };
  // Fetches a new code at each call, so no row is refused merely because an earlier row spent its
  // code.
  const auto code = [&] { return code_from(authorize()); };
  const Case cases[] = {
      {"another redirect", exchange_form(code(), kVerifier, "http://127.0.0.1:8123/callback"), "", "invalid_grant"},
      {"an unknown code", exchange_form("no-such-code", kVerifier), "", "invalid_grant"},
      {"a short verifier", exchange_form(code(), "abc"), "", "invalid_grant"},
      {"another client", "grant_type=authorization_code&code=" + code() + "&client_id=other&code_verifier=" +
                             kVerifier + "&redirect_uri=" + form_escape(kRedirect),
       "", "invalid_client"},
      {"JSON instead of a form", exchange_form(code(), kVerifier), "application/json", "invalid_request"},
      {"a broken escape", exchange_form(code(), kVerifier) + "&x=%zz", "", "invalid_request"},
      {"a repeated code", exchange_form(code(), kVerifier) + "&code=second", "", "invalid_request"},
      {"no grant type", "client_id=" + std::string(DEFAULT_CLIENT_ID), "", "invalid_request"},
      {"a password grant", "grant_type=password&client_id=" + std::string(DEFAULT_CLIENT_ID), "",
       "unsupported_grant_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty type in a row means the form type that token uses by default.
    const Answer answer = c.type.empty() ? token(c.form) : token(c.form, c.type);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(text_of(json(answer.body), "error"), c.error) << answer.body;
    EXPECT_FALSE(text_of(json(answer.body), "error_description").empty());
  }
}

TEST_F(SignIn, AKnownRefreshTokenIsRenewedAndAnUnknownOneRefused) {
  const Value issued = json(standin().tokens("u7"));
  const std::string form = "grant_type=refresh_token&refresh_token=" + text_of(issued, "refresh_token") +
                           "&client_id=" + std::string(DEFAULT_CLIENT_ID);
  const Answer renewed = token(form);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  const Value tokens = json(renewed.body);
  // A renewal keeps the refresh token and replaces the ID token.
  EXPECT_EQ(text_of(tokens, "refresh_token"), text_of(issued, "refresh_token"));
  EXPECT_NE(text_of(tokens, "id_token"), text_of(issued, "id_token"));
  EXPECT_EQ(text_of(claims_of(text_of(tokens, "id_token")), "sub"), "u7");
  EXPECT_EQ(directory_post(standin(), "session", text_of(tokens, "id_token")).status, 200);

  const Answer unknown = token("grant_type=refresh_token&refresh_token=made-up&client_id=" +
                               std::string(DEFAULT_CLIENT_ID));
  EXPECT_EQ(unknown.status, 400);
  // Position 1 is right after the opening brace, so error must be the first member and written
  // without spaces.
  EXPECT_EQ(unknown.body.find("\"error\":\"invalid_grant\""), 1u) << unknown.body;
}

TEST_F(SignIn, WithoutOfflineAccessNoRefreshTokenIsGranted) {
  Params params;
  params.scope = "openid profile";
  const Value tokens = json(token(exchange_form(code_from(authorize(params)), kVerifier)).body);
  EXPECT_EQ(tokens.find("refresh_token"), nullptr);
  // Shows that the exchange did succeed; a refusal would lack a refresh token as well.
  EXPECT_FALSE(text_of(tokens, "id_token").empty());
}

TEST_F(SignIn, TheAccountSignedInIsTheOneTheControlApiNames) {
  ASSERT_EQ(standin().control("POST", "/signin-as", R"({"account":"u9","given_name":"Aa","family_name":"Bb"})").status,
            200);
  const Value tokens = json(token(exchange_form(code_from(authorize()), kVerifier)).body);
  const Value claims = claims_of(text_of(tokens, "id_token"));
  EXPECT_EQ(text_of(claims, "sub"), "u9");
  EXPECT_EQ(text_of(claims, "given_name"), "Aa");
  EXPECT_EQ(text_of(claims, "family_name"), "Bb");
}

TEST_F(SignIn, AWrongAuthorizeRequestIsRefusedWithoutARedirect) {
  struct Case {
    std::string name;
    Params params;
  };
  std::vector<Case> cases;
  // Starts each case from fresh accepted values and lets change spoil them, so no change carries
  // over to the next case.
  const auto with = [&](std::string name, auto change) {
    Params p;
    change(p);
    cases.push_back({std::move(name), p});
  };
  with("port 8126", [](Params& p) { p.redirect_uri = "http://127.0.0.1:8126/callback"; });
  with("port 8122", [](Params& p) { p.redirect_uri = "http://127.0.0.1:8122/callback"; });
  with("localhost", [](Params& p) { p.redirect_uri = "http://localhost:8123/callback"; });
  with("another path", [](Params& p) { p.redirect_uri = "http://127.0.0.1:8123/other"; });
  with("https redirect", [](Params& p) { p.redirect_uri = "https://127.0.0.1:8123/callback"; });
  with("the plain method", [](Params& p) { p.method = "plain"; });
  with("a wrong client_id", [](Params& p) { p.client_id = "someoneElse12345"; });
  with("a token response", [](Params& p) { p.response_type = "token"; });
  with("no openid scope", [](Params& p) { p.scope = "profile"; });
  with("a short challenge", [](Params& p) { p.challenge = "abc"; });
  // The parameter is still sent, with nothing after its "=".
  with("no challenge", [](Params& p) { p.challenge = ""; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = authorize(c.params);
    EXPECT_EQ(answer.status, 400);
    // The refusal stays in the answer's body; the unaccepted redirect is not used to report it.
    EXPECT_FALSE(answer.has_header("Location"));
    EXPECT_FALSE(text_of(json(answer.body), "error_description").empty()) << answer.body;
  }
  EXPECT_EQ(https_post(standin().signin_url(), standin().ca_file(), "/oauth/authorize", "").status, 405);
  // Built by hand because authorize would escape the "%" and so turn the broken escape into a
  // valid one.
  const Answer broken = https_get(standin().signin_url(), standin().ca_file(), "/oauth/authorize?client_id=%zz");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(text_of(json(broken.body), "error_description"), "the form holds a broken escape \"%zz\"");
}

}  // namespace
}  // namespace kestrun::services::testing
