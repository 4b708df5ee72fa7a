#include "services/server.hpp"

#include <httplib.h>

#include <array>
#include <thread>

#include <fmt/format.h>

namespace kestrun::services {

namespace {

constexpr const char* kHost = "127.0.0.1";

Incoming incoming_of(const httplib::Request& req) {
  Incoming in;
  in.method = req.method;
  in.path = req.path;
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

void deliver(Services& services, Reply reply, httplib::Response& res) {
  if (reply.delay_ms > 0 && !services.pause(std::chrono::milliseconds(reply.delay_ms))) {
    res.status = 503;
    return;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.stall_ms == 0) {
    if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
    res.body = std::move(reply.body);
    return;
  }
  // The headers go out first; the body waits in the provider.
  auto body = std::make_shared<std::string>(std::move(reply.body));
  const auto stall = std::chrono::milliseconds(reply.stall_ms);
  res.set_content_provider(
      body->size(), reply.content_type.empty() ? "application/octet-stream" : reply.content_type,
      [&services, body, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset == 0 && !services.pause(stall)) return false;
        return sink.write(body->data() + offset, length);
      });
}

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
  // directory, signin, tellbox, footfall, control
  std::array<std::unique_ptr<httplib::Server>, 5> servers;
  std::array<std::thread, 5> threads;
};

Listeners::Listeners(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listeners::~Listeners() { stop(); }

expected<std::unique_ptr<Listeners>, std::string> Listeners::bind(const Options& options, const TlsFiles& tls) {
  auto impl = std::make_unique<Impl>();
  const std::array<std::uint16_t, 5> wanted = {options.directory_port, options.signin_port, options.tellbox_port,
                                               options.footfall_port, options.control_port};
  constexpr std::array<std::string_view, 5> names = {"directory", "signin", "tellbox", "footfall", "control"};
  std::array<std::uint16_t, 5> bound{};
  for (std::size_t i = 0; i < 5; ++i) {
    if (i < 4) {
      auto server = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
      if (!server->is_valid()) return unexpected(fmt::format("the {} cannot load its certificate", names[i]));
      impl->servers[i] = std::move(server);
    } else {
      impl->servers[i] = std::make_unique<httplib::Server>();
    }
    httplib::Server& server = *impl->servers[i];
    // Short keep-alive waits let a stop end within about a second.
    server.set_keep_alive_timeout(1);
    server.set_read_timeout(10, 0);
    server.set_write_timeout(10, 0);
    int port = -1;
    if (wanted[i] == 0) {
      port = server.bind_to_any_port(kHost);
    } else if (server.bind_to_port(kHost, wanted[i])) {
      port = wanted[i];
    }
    if (port <= 0) {
      return unexpected(wanted[i] == 0 ? fmt::format("the {} cannot listen on 127.0.0.1", names[i])
                                       : fmt::format("the {} cannot listen on 127.0.0.1:{} (in use?)", names[i],
                                                     wanted[i]));
    }
    bound[i] = static_cast<std::uint16_t>(port);
  }
  std::unique_ptr<Listeners> listeners(new Listeners(std::move(impl)));
  listeners->ports_ = Ports{bound[0], bound[1], bound[2], bound[3], bound[4]};
  return listeners;
}

void Listeners::serve(Services& services) {
  constexpr std::array<Service, 4> kinds = {Service::directory, Service::signin, Service::tellbox,
                                            Service::footfall};
  for (std::size_t i = 0; i < 4; ++i) {
    const Service service = kinds[i];
    route_every_method(*impl_->servers[i], [&services, service](const httplib::Request& req, httplib::Response& res) {
      deliver(services, services.serve(service, incoming_of(req)), res);
    });
  }
  route_every_method(*impl_->servers[4], [&services](const httplib::Request& req, httplib::Response& res) {
    deliver(services, services.control(incoming_of(req)), res);
  });
  for (std::size_t i = 0; i < 5; ++i) {
    httplib::Server* server = impl_->servers[i].get();
    impl_->threads[i] = std::thread([server] { server->listen_after_bind(); });
  }
  // A stop before a listener runs would not reach it; the ready line waits.
  for (auto& server : impl_->servers) {
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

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
  return Addresses{fmt::format("https://127.0.0.1:{}", ports.directory), fmt::format("https://127.0.0.1:{}", ports.signin),
                   fmt::format("https://127.0.0.1:{}", ports.tellbox), fmt::format("https://127.0.0.1:{}", ports.footfall),
                   fmt::format("http://127.0.0.1:{}", ports.control)};
}

}  // namespace kestrun::services
