/*
 * Opens eight HTTP listeners on the loopback address, turns each library request into an Incoming
 * and writes the resulting Reply back through the library. The order of calls is bind(), which
 * opens the sockets and fills the ports, then serve(), which attaches handlers and starts the
 * threads, then stop(), which ends the listeners and joins those threads. Handlers of every
 * listener share one Services object, which decides the answers and supplies waits that a shutdown
 * can cut short. deliver() comes last on the path and carries out the faults a Reply asks for: a
 * delay, a dropped connection, a stall, slow pieces or padding.
 */
#include "services/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace kestrun::services {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr std::size_t kCount = 8;
// The order of the listeners; the control API is the fifth.
constexpr std::array<std::string_view, kCount> kNames = {"directory", "signin", "tellbox", "footfall",
                                                         "control",   "pieces", "video",   "updates"};
constexpr std::size_t kControl = 4;
// Parallel to kNames, so both must change together. The fifth entry is only a filler: the handler
// of the control listener returns before it would use its Service value.
constexpr std::array<Service, kCount> kServices = {Service::directory, Service::signin, Service::tellbox,
                                                   Service::footfall,  Service::directory, Service::pieces,
                                                   Service::video,     Service::updates};

Incoming incoming_of(const httplib::Request& req) {
  Incoming in;
  in.method = req.method;
  in.path = req.path;
  // The query is cut from the raw target, so its percent-escapes are still there for the services
  // to decode: "/a?x=%20" gives "x=%20". Without a question mark the query stays empty.
  const std::size_t question = req.target.find('?');
  if (question != std::string::npos) in.query = req.target.substr(question + 1);
  for (const auto& [name, value] : req.headers) {
    // The library adds these of its own; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    in.headers.emplace_back(name, value);
  }
  in.body = req.body;
  return in;
}

int port_of(const sockaddr_in& address) { return ntohs(address.sin_port); }

// The library gives a handler no hold of its socket; the one socket of
// this process between the two ports is it. Shutting it down makes the
// library's write fail, so not a byte of the answer goes out.
void drop_connection(int local_port, int remote_port) {
  // Linux lists the open descriptors of the process here, one entry per number. If the listing
  // cannot be opened, the connection is left as it is.
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* entry = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", where strtol reads no digits, and the descriptor that this very listing
    // has open.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    sockaddr_in local{}, remote{};
    socklen_t local_size = sizeof local, remote_size = sizeof remote;
    // getsockname() fails for files and pipes, and getpeername() fails for listening sockets, so
    // only connected ones get past here. The family is tested before the address is read as IPv4.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
        local.sin_family != AF_INET ||
        ::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0) {
      continue;
    }
    // Both ports are needed: all connections of one listener share the local port, and a client
    // end inside this process would have the two swapped. The socket is shut down, not closed,
    // because the library still owns the descriptor; a closed number could be reused by another
    // thread before the library closes it again.
    if (port_of(local) == local_port && port_of(remote) == remote_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      break;
    }
  }
  ::closedir(fds);
}

// A reply's body as it goes out: its padding of spaces, made piece by
// piece, then its text.
class SentBody {
 public:
  SentBody(std::uint64_t padding, std::string text) : padding_(padding), text_(std::move(text)) {}
  // Also the Content-Length of a reply that is not chunked, so it has to match the bytes at()
  // hands out in total.
  std::size_t size() const { return static_cast<std::size_t>(padding_) + text_.size(); }
  // At most `most` bytes from `offset`, within the padding or the text.
  std::string_view at(std::size_t offset, std::size_t most) const {
    // One 64 KiB block shared by all replies, so large padding costs no memory of its own.
    static const std::string spaces(std::size_t{64} << 10, ' ');
    if (offset < padding_) {
      // A piece ends at the limit asked for, the end of the padding or the end of the block,
      // whichever is nearest. With 100000 bytes of padding and no smaller limit, offset 0 gives
      // 65536 bytes, offset 65536 gives 34464, and offset 100000 starts the text.
      return std::string_view(spaces).substr(0, std::min<std::uint64_t>({most, padding_ - offset, spaces.size()}));
    }
    // The offset must not lie beyond size(), as substr() throws then.
    return std::string_view(text_).substr(offset - padding_, most);
  }

 private:
  std::uint64_t padding_;
  std::string text_;
};

// The order of the steps matters: the delay passes before anything is sent, a drop then beats any
// status or body, and only after that are the headers filled in.
void deliver(Services& services, Reply reply, const httplib::Request& req, httplib::Response& res) {
  // pause() returns false when the process is shutting down; the request is then answered at once
  // with 503 instead of its reply.
  if (reply.delay_ms > 0 && !services.pause(std::chrono::milliseconds(reply.delay_ms))) {
    res.status = 503;
    return;
  }
  if (reply.drop) {
    drop_connection(req.local_port, req.remote_port);
    // This status only completes the response object; the socket is already shut down when the
    // library tries to write it.
    res.status = 500;
    return;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // A plain reply is given to the library whole. pause_ms is not tested, because a pause falls
  // between pieces and a body sent in one go has none.
  if (reply.stall_ms == 0 && reply.chunk_bytes == 0 && !reply.chunked && reply.padding_bytes == 0) {
    if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
    res.body = std::move(reply.body);
    return;
  }
  // The headers go out first; the body waits in the provider.
  auto body = std::make_shared<SentBody>(reply.padding_bytes, std::move(reply.body));
  // The provider runs after deliver() has returned, so it holds copies of these values and a share
  // of the body. Services is held by reference and must outlive the sending.
  const auto stall = std::chrono::milliseconds(reply.stall_ms);
  const auto pause = std::chrono::milliseconds(reply.pause_ms);
  const std::size_t chunk = reply.chunk_bytes;
  const std::string type = reply.content_type.empty() ? "application/octet-stream" : reply.content_type;
  if (reply.chunked) {
    // The library calls this again and again with the count of bytes written so far. Returning
    // false breaks the transfer off.
    res.set_chunked_content_provider(type, [&services, body, stall, pause, chunk](std::size_t offset,
                                                                                  httplib::DataSink& sink) {
      // Only the call at offset 0 stalls, so the client already has the headers but not a byte of
      // the body.
      if (offset == 0 && stall.count() > 0 && !services.pause(stall)) return false;
      // A chunked body has no announced length, so done() has to write the closing chunk; an empty
      // body gets here on its first call.
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      const std::string_view part = body->at(offset, chunk == 0 ? body->size() : chunk);
      if (!sink.write(part.data(), part.size())) return false;
      // Waits between pieces but not after the last. A body of 10 bytes in chunks of 4 goes out as
      // 4, 4 and 2, with a pause after the first two.
      return pause.count() == 0 || offset + part.size() >= body->size() || services.pause(pause);
    });
    return;
  }
  // Here the length is announced beforehand and the library stops by itself once that many bytes
  // are written, so done() is not called.
  res.set_content_provider(body->size(), type,
                           [&services, body, stall, pause, chunk](std::size_t offset, std::size_t length,
                                                                  httplib::DataSink& sink) {
                             if (offset == 0 && stall.count() > 0 && !services.pause(stall)) return false;
                             // The library passes the bytes still to send as length; a larger
                             // chunk size is cut down to it.
                             const std::string_view part = body->at(offset, std::min(chunk == 0 ? length : chunk, length));
                             if (!sink.write(part.data(), part.size())) return false;
                             return pause.count() == 0 || offset + part.size() >= body->size() || services.pause(pause);
                           });
}

// The pattern matches every path, which leaves unknown paths to the services' own answers. HEAD
// needs no line of its own, as the library sends it to the Get handlers.
template <class Handler>
void route_every_method(httplib::Server& server, Handler handler) {
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
}

}  // namespace

struct Listeners::Impl {
  std::array<std::unique_ptr<httplib::Server>, kCount> servers;
  std::array<std::thread, kCount> threads;
};

Listeners::Listeners(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying a thread that is still joinable would terminate the process, so the threads are
// joined first.
Listeners::~Listeners() { stop(); }

// Stops at the first listener that fails and returns its error; no thread has been started by
// then.
expected<std::unique_ptr<Listeners>, std::string> Listeners::bind(const Options& options, const TlsFiles& tls) {
  auto impl = std::make_unique<Impl>();
  const std::array<std::uint16_t, kCount> wanted = {
      options.directory_port, options.signin_port, options.tellbox_port, options.footfall_port,
      options.control_port,   options.pieces_port, options.video_port,   options.updates_port};
  std::array<std::uint16_t, kCount> bound{};
  for (std::size_t i = 0; i < kCount; ++i) {
    if (i != kControl) {
      auto server = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
      if (!server->is_valid()) return unexpected(fmt::format("the {} cannot load its certificate", kNames[i]));
      impl->servers[i] = std::move(server);
    } else {
      impl->servers[i] = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *impl->servers[i];
    // Short keep-alive waits let a stop end within about a second.
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);
    // Footage pieces and packages are bigger than the library's default.
    server.set_payload_max_length(std::size_t{1} << 30);
    int port = -1;
    // Port 0 lets the system choose, and the chosen number is what ends up in ports(). A failed
    // bind leaves port at -1 or returns a negative number, which the check below catches.
    if (wanted[i] == 0) {
      port = server.bind_to_any_port(kHost);
    } else if (server.bind_to_port(kHost, wanted[i])) {
      port = wanted[i];
    }
    if (port <= 0) {
      return unexpected(wanted[i] == 0 ? fmt::format("the {} cannot listen on 127.0.0.1", kNames[i])
                                       : fmt::format("the {} cannot listen on 127.0.0.1:{} (in use?)", kNames[i],
                                                     wanted[i]));
    }
    bound[i] = static_cast<std::uint16_t>(port);
  }
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<Listeners> listeners(new Listeners(std::move(impl)));
  // Filled by position: the fields of Ports, the wanted list and kNames must keep the same order.
  listeners->ports_ = Ports{bound[0], bound[1], bound[2], bound[3], bound[4], bound[5], bound[6], bound[7]};
  return listeners;
}

// Handlers are attached to all servers before any thread runs, so no request meets a server
// without them. Call it once: assigning over a thread that is still joinable terminates the
// process.
void Listeners::serve(Services& services) {
  for (std::size_t i = 0; i < kCount; ++i) {
    const Service service = kServices[i];
    const bool control = i == kControl;
    route_every_method(*impl_->servers[i], [&services, service, control](const httplib::Request& req,
                                                                         httplib::Response& res) {
      // The services answer Range themselves; the library would slice
      // their answers a second time.
      const_cast<httplib::Request&>(req).ranges.clear();
      if (control) {
        deliver(services, services.control(incoming_of(req)), req, res);
        return;
      }
      // Lives until deliver() returns, so a reply's delay counts as time in flight.
      const Services::InFlight in_flight(services, service, req.method);
      deliver(services, services.serve(service, incoming_of(req)), req, res);
    });
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    httplib::Server* server = impl_->servers[i].get();
    impl_->threads[i] = std::thread([server] { server->listen_after_bind(); });
  }
  // A stop before a listener runs would not reach it; the ready line waits.
  for (auto& server : impl_->servers) {
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// All servers are told to stop before the first join, so their waits overlap instead of adding up.
// A second call finds nothing joinable and returns. Handlers waiting in Services::pause() are not
// woken from here but by Services::shut_down().
void Listeners::stop() {
  if (!impl_) return;
  for (auto& server : impl_->servers) {
    if (server) server->stop();
  }
  for (auto& thread : impl_->threads) {
    if (thread.joinable()) thread.join();
  }
}

Addresses addresses_of(const Ports& ports) {
  const auto https = [](std::uint16_t port) { return fmt::format("https://127.0.0.1:{}", port); };
  return Addresses{https(ports.directory),
                   https(ports.signin),
                   https(ports.tellbox),
                   https(ports.footfall),
                   fmt::format("http://127.0.0.1:{}", ports.control),
                   https(ports.pieces),
                   https(ports.video),
                   https(ports.updates)};
}

}  // namespace kestrun::services
