// pageserve: serves a front-end folder over http://127.0.0.1:PORT exactly as
// the window shell serves the embedded files to the web view: the folder
// becomes a file table at start, and every request path is answered by the
// page server as an address of the application's origin. One request per
// connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "kestrun/client/app/csp.hpp"
#include "kestrun/client/app/embedded.hpp"
#include "kestrun/client/app/origin.hpp"
#include "kestrun/client/app/page_server.hpp"
#include "kestrun/runtime/log.hpp"

using namespace kestrun::client;

namespace {

constexpr std::string_view kUsage =
    "usage: pageserve --dir FOLDER [--port PORT]\n"
    "  --dir   the built front end to serve (for example web/dist)\n"
    "  --port  loopback port to listen on (default 0: any free port)\n";

// The blank line that ends the head may start no later than this offset. read_head can hold up to
// one 4096-byte read more than this before it notices.
constexpr std::size_t kMaxHead = 16 * 1024;
// Each connection has its own thread, so this also bounds the threads; a connection beyond it is
// answered with 503.
constexpr int kMaxConnections = 64;

// The accept loop raises it before the thread starts, so a connection counts even if its thread
// has not run yet. The thread lowers it when it is done, hence the atomic.
std::atomic<int> active_connections = 0;

// Returns the exit status for main to pass on: 2 for a bad command line, while failures after
// parsing give 1. The lengths are passed to printf because a string_view need not end in a null
// byte.
int usage_error(std::string_view message) {
  std::fprintf(stderr, "pageserve: %.*s\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(kUsage.size()), kUsage.data());
  return 2;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// send may take just a part, so the sent bytes are dropped from the view and the rest is tried
// again. MSG_NOSIGNAL turns a peer that has gone into an error; without it SIGPIPE would end the
// whole server. A send timeout also ends in false.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void send_response(int fd, const AppResponse& response, bool with_body) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                     std::string(reason(response.status)) + "\r\n";
  for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
  // The length is that of the body even when with_body is false, as a HEAD answer must describe
  // what GET would send.
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  if (send_all(fd, head) && with_body) send_all(fd, response.body);
}

void send_error(int fd, int status, std::string_view extra_header = {}) {
  AppResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "text/plain");
  // The header must be written as "Name: value" with one space, because the value is taken from
  // two past the colon. In "Allow: GET, HEAD" the colon is at 5 and the value starts at 7.
  if (!extra_header.empty()) {
    auto colon = extra_header.find(':');
    response.headers.emplace_back(std::string(extra_header.substr(0, colon)),
                                  std::string(extra_header.substr(colon + 2)));
  }
  response.body = std::string(reason(status)) + "\n";
  send_response(fd, response, true);
}

// Reads up to the blank line that ends the head; none when the peer leaves,
// the time runs out (status 408) or the head is too long (431).
std::optional<std::string> read_head(int fd, int& status) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read, so a peer that never sends a blank line cannot make the string
    // grow without end.
    if (head.size() > kMaxHead) {
      status = 431;
      return std::nullopt;
    }
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // This is how the receive timeout set by serve_connection shows up: a recv that waited its 10
    // seconds in vain.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      status = 408;
      return std::nullopt;
    }
    if (got <= 0) {
      // Status 0 tells the caller to send nothing, as the peer has closed or the connection has
      // failed.
      status = 0;
      return std::nullopt;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  // The last read can bring the blank line and pass the limit at once: with 16000 bytes held, one
  // more read may put it at 18000. The loop then ends normally, and this check still gives 431.
  if (head.find("\r\n\r\n") > kMaxHead) {
    status = 431;
    return std::nullopt;
  }
  return head;
}

void serve_connection(int fd, const FileTable& table, const Policy& policy) {
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

  int status = 400;
  auto head = read_head(fd, status);
  if (!head) {
    if (status != 0) send_error(fd, status);
    return;
  }
  // "METHOD SP TARGET SP HTTP/1.x" and nothing else on the first line.
  std::string_view line(head->data(), head->find("\r\n"));
  // The views below point into *head, which lives to the end of the function. read_head found a
  // blank line, so the search for the first line's end cannot fail.
  auto first_space = line.find(' ');
  // Without the test for npos, first_space + 1 would wrap to 0 and the search would start over
  // from the beginning of the line.
  auto second_space = first_space == std::string_view::npos ? first_space : line.find(' ', first_space + 1);
  if (second_space == std::string_view::npos || line.find(' ', second_space + 1) != std::string_view::npos) {
    return send_error(fd, 400);
  }
  auto method = line.substr(0, first_space);
  auto target = line.substr(first_space + 1, second_space - first_space - 1);
  auto version = line.substr(second_space + 1);
  // The target is appended to the application's origin below, so it has to start with '/';
  // "index.html" or a full address gets 400.
  if (!version.starts_with("HTTP/1.") || target.empty() || target.front() != '/') {
    return send_error(fd, 400);
  }
  for (char c : target) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return send_error(fd, 400);
  }
  // The form of the line is checked first, so a malformed POST gets 400 and a well-formed one 405.
  if (method != "GET" && method != "HEAD") return send_error(fd, 405, "Allow: GET, HEAD");

  std::string uri = std::string(app_origin) + std::string(target);
  // HEAD takes the same way as GET and differs just in leaving out the body. Any query is still
  // part of uri here.
  send_response(fd, serve_app_request(table, policy, uri), method == "GET");
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no sign or leading space for an unsigned value, so "-1" and "" fail. "80x"
  // stops before the end of the text, and 70000 parses but is over 65535.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> dir;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (arg != "--dir" && arg != "--port") return usage_error("unknown argument \"" + std::string(arg) + "\"");
    if (i + 1 >= argc) return usage_error(std::string(arg) + " needs a value");
    // Takes the value and moves i past it, so the loop does not read it as an option. If an option
    // is repeated, the last one counts.
    std::string_view value = argv[++i];
    if (arg == "--dir") {
      if (value.empty()) return usage_error("--dir needs a folder");
      dir = std::string(value);
    } else {
      auto parsed = parse_port(value);
      if (!parsed) return usage_error("--port needs a number from 0 to 65535, not \"" + std::string(value) + "\"");
      port = *parsed;
    }
  }
  if (!dir) return usage_error("--dir is missing");

  kestrun::log::init();
  // The table is built before the socket is opened, so a folder that cannot be used ends the
  // program with 1 and no port is taken.
  auto built = table_from_folder(*dir);
  if (!built) {
    std::fprintf(stderr, "pageserve: %s\n", built.error().text().c_str());
    return 1;
  }
  // The connection threads hold references to table and policy, so both have to stay in place
  // while the accept loop runs.
  const FileTable& table = built->table();
  const Policy policy = release_policy();

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    std::fprintf(stderr, "pageserve: no socket: %s\n", std::strerror(errno));
    return 1;
  }
  int one = 1;
  // Lets a restarted server bind the same port while old connections still linger in TIME_WAIT.
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "pageserve: cannot listen on 127.0.0.1:%u: %s\n", port, std::strerror(errno));
    return 1;
  }
  // With port 0 the system chose the number at bind; it is read back so that the line below names
  // the real one.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("pageserve: serving %s on http://127.0.0.1:%u/\n", dir->c_str(), ntohs(address.sin_port));
  // Output to a pipe is buffered, so a program waiting for this line would not see it without the
  // flush. The socket already listens by now, so the reader may connect at once.
  std::fflush(stdout);

  while (true) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A signal or a client that left before being accepted says nothing about the listener, so
      // the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        // Out of descriptors: give the open connections a moment to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::fprintf(stderr, "pageserve: accept failed: %s\n", std::strerror(errno));
      return 1;
    }
    if (active_connections.load() >= kMaxConnections) {
      send_error(fd, 503);
      ::close(fd);
      continue;
    }
    ++active_connections;
    // fd is copied because the loop's variable is gone by the time the thread uses it.
    std::thread([fd, &table, &policy] {
      serve_connection(fd, table, policy);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
      // Lowered after the close, so the count does not drop while the descriptor is still open.
      --active_connections;
    }).detach();
  }
}
