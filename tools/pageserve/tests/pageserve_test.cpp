// pageserve over real loopback sockets: answers, headers, broken requests
// and argument errors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrun/testing/child_process.hpp"
#include "kestrun/testing/paths.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace {

using kestrun::testing::ChildProcess;
using kestrun::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string pageserve() { return (kestrun::testing::bin_dir() / "pageserve").string(); }

// Sends `request` as it is and reads the answer up to the server's close.
std::string round_trip(std::uint16_t port, std::string_view request) {
  // A raw socket sends broken requests byte for byte, which an HTTP client library would refuse or
  // repair.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  timeval timeout{10, 0};
  // A server that neither answers nor closes ends the read loop after 10 seconds, and the test
  // fails on its comparison instead of hanging.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may answer and close before reading it all
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);  // all said: the server sees the end at once
  std::string answer;
  char buffer[4096];
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // 0 is the server's close, which ends an answer here because it serves one request per
    // connection; a negative value is a timeout or a reset. What has arrived so far is returned
    // either way.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// The head includes the status line but not the blank line, so its last header has no "\r\n" after
// it.
struct Answer {
  std::string status_line;
  std::string head;
  std::string body;
};

// Without a blank line the whole text becomes the head and the body stays empty; an empty answer
// gives three empty strings. The 4 skips "\r\n\r\n".
Answer split(const std::string& raw) {
  Answer answer;
  auto end = raw.find("\r\n\r\n");
  answer.head = raw.substr(0, end);
  answer.status_line = raw.substr(0, raw.find("\r\n"));
  if (end != std::string::npos) answer.body = raw.substr(end + 4);
  return answer;
}

// Each header in extra must end in "\r\n" itself, because the final "\r\n" added here is the blank
// line that closes the head.
Answer get(std::uint16_t port, std::string_view target, std::string_view extra = {}) {
  return split(round_trip(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                  std::string(extra) + "\r\n"));
}

// One script is inline and one is a file, so the policy needs a hash for the first and 'self' for
// the second.
const std::string kPage =
    "<!doctype html><html><head><script>window.inline = 1;</script>"
    "<script type=\"module\" src=\"/app.js\"></script></head><body></body></html>";
const std::string kScript = "console.log('app');\n";

// 100,004 bytes, far more than one 4096-byte read, so sending and receiving in pieces is
// exercised. Zero bytes are among them (i = 0 gives one), which would cut the body short if it
// were handled as a C string.
std::string picture() {
  std::string bytes = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 100000; ++i) bytes += static_cast<char>((i * 7919) % 251);
  return bytes;
}

// Runs the real program on a small folder, a new process for each test.
class PageserveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("index.html", kPage);
    dir_.write("app.js", kScript);
    dir_.write("pictures/big.jpg", picture());
    // No --port is given, so the system picks a free one and test runs side by side do not
    // collide.
    server_ = ChildProcess::start({pageserve(), "--dir", dir_.path().string()});
    // The server prints this line once it listens, so waiting for it keeps the first connect from
    // coming too early.
    auto line = server_->wait_for_line("http://127.0.0.1:");
    ASSERT_TRUE(line.has_value()) << server_->output();
    auto at = line->find("127.0.0.1:") + 10;
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(at)));
    ASSERT_NE(port_, 0);
  }
  void TearDown() override { server_->stop(); }

  TempDir dir_{"pageserve"};
  std::unique_ptr<ChildProcess> server_;
  std::uint16_t port_ = 0;
};

TEST_F(PageserveTest, ServesThePageWithItsPolicyAndScriptsWithout) {
  Answer page = get(port_, "/");
  EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK");
  // The line breaks on both sides pin the whole header: a value with something added after
  // text/html would not match.
  EXPECT_THAT(page.head, HasSubstr("\r\nContent-Type: text/html\r\n"));
  EXPECT_THAT(page.head, HasSubstr("\r\nContent-Security-Policy: base-uri 'none'; "));
  EXPECT_THAT(page.head, HasSubstr("script-src 'self' 'sha256-"));
  EXPECT_THAT(page.head, HasSubstr("\r\nContent-Length: " + std::to_string(kPage.size()) + "\r\n"));
  EXPECT_EQ(page.body, kPage);

  // The query must not hinder the lookup: "/app.js?v=1" finds app.js.
  Answer script = get(port_, "/app.js?v=1");
  EXPECT_EQ(script.status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(script.head, HasSubstr("\r\nContent-Type: text/javascript\r\n"));
  EXPECT_THAT(script.head, Not(HasSubstr("Content-Security-Policy")));
  EXPECT_EQ(script.body, kScript);

  // The folder has no rooms/kit; such a path is answered with the page itself.
  EXPECT_EQ(get(port_, "/rooms/kit").body, kPage);
}

TEST_F(PageserveTest, ARangeRequestGetsTheWholeFile) {
  // The server reads nothing beyond the request line, so the Range header has no effect and the
  // status stays 200.
  Answer answer = get(port_, "/pictures/big.jpg", "Range: bytes=0-9\r\n");
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  EXPECT_THAT(answer.head, HasSubstr("Content-Type: image/jpeg"));
  EXPECT_THAT(answer.head, Not(HasSubstr("Content-Range")));
  EXPECT_EQ(answer.body, picture());
}

TEST_F(PageserveTest, HeadSendsTheHeadersAlone) {
  Answer answer = split(round_trip(port_, "HEAD / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(answer.status_line, "HTTP/1.1 200 OK");
  // The length is the page's although no body follows.
  EXPECT_THAT(answer.head, HasSubstr("Content-Length: " + std::to_string(kPage.size())));
  EXPECT_EQ(answer.body, "");
}

TEST_F(PageserveTest, BrokenRequestsGetAnErrorAndTheServerGoesOn) {
  struct Case {
    std::string request;
    std::string status_line;
  };
  // "\x01" and "b" are separate literals because a hex escape would swallow the b. The request
  // with a null byte needs its length given, or the string would stop there: 5 for "GET /", 1 for
  // the null, 1 for x, 9 for " HTTP/1.1" and 4 for the line ends make 20. The 20000-byte header
  // exceeds the 16384-byte limit.
  const std::vector<Case> cases = {
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET index.html HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / FTP/1.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a\x01" "b HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {std::string("GET /\0x HTTP/1.1\r\n\r\n", 20), "HTTP/1.1 400 Bad Request"},
      {"\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the oversized request does not flood a failure message.
    SCOPED_TRACE(c.request.substr(0, 40));
    EXPECT_EQ(split(round_trip(port_, c.request)).status_line, c.status_line);
  }
  // A peer that leaves without a word, or halfway through the head.
  round_trip(port_, "");
  round_trip(port_, "GET / HT");
  // The two cut-off connections get no answer to compare; that the server survived them shows in
  // this request and in the process still running.
  EXPECT_EQ(get(port_, "/index.html").body, kPage);
  EXPECT_TRUE(server_->running());
}

// A folder without index.html is accepted at start, and its lack shows when a path has to fall
// back to the page.
TEST(PageserveFolder, AFolderWithoutAPageAnswers500) {
  TempDir dir("pageserve");
  dir.write("app.js", kScript);
  auto server = ChildProcess::start({pageserve(), "--dir", dir.path().string()});
  auto line = server->wait_for_line("http://127.0.0.1:");
  ASSERT_TRUE(line.has_value()) << server->output();
  auto port = static_cast<std::uint16_t>(std::stoi(line->substr(line->find("127.0.0.1:") + 10)));
  Answer answer = get(port, "/nothing");
  EXPECT_EQ(answer.status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_THAT(answer.head, HasSubstr("Content-Type: text/plain"));
  // The message names the path asked for, without its leading slash.
  EXPECT_EQ(answer.body, "asset not found: nothing");
  server->stop();
}

// Status 2 marks a bad command line and comes with the usage text; a folder that is not there
// gives 1 and just the error.
TEST(PageserveArguments, BadArgumentsGetAUsageError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // Every case ends the program before it listens. The port cases name /tmp, but the port is
  // refused while the arguments are still being read, so that folder is never loaded.
  const std::vector<Case> cases = {
      {{}, 2, "pageserve: --dir is missing"},
      {{"--dir"}, 2, "pageserve: --dir needs a value"},
      {{"--dir", ""}, 2, "pageserve: --dir needs a folder"},
      {{"--dir", "/tmp", "--port", "x"}, 2, "--port needs a number from 0 to 65535, not \"x\""},
      {{"--dir", "/tmp", "--port", "70000"}, 2, "--port needs a number from 0 to 65535"},
      {{"--dir", "/tmp", "--port", "-1"}, 2, "--port needs a number from 0 to 65535"},
      {{"--verbose"}, 2, "pageserve: unknown argument \"--verbose\""},
      {{"--dir", "/no/such/folder"}, 1, "pageserve: front-end folder not found: /no/such/folder"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {pageserve()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto child = ChildProcess::start(argv);
    auto status = child->wait(std::chrono::seconds(10));
    // Taken after the wait, when the program has had its time to write its message.
    SCOPED_TRACE(child->output());
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(child->output(), HasSubstr(c.message));
    if (c.status == 2) {
      EXPECT_THAT(child->output(), HasSubstr("usage: pageserve --dir FOLDER"));
    }
  }
}

}  // namespace
