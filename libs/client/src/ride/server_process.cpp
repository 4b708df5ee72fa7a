// The local ride server's start: its arguments, the child, the listening
// probe, the start lock and the free port, and the ride-file checks.
#include "kestrun/client/ride/server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <system_error>

#include "kestrun/sim/ride_file.hpp"
#include "kestrun/wire/display.hpp"
#include "kestrun/wire/text_file.hpp"

namespace kestrun::client {

namespace {

// Starts the ride server as a child process on a loopback port and waits until it accepts
// connections, reporting failures as RideStartError. The steps depend on their order: take the
// start lock, get a free port, spawn the server with it, then probe until a connection succeeds.
// The lock is itself a listening socket on an agreed port, so another start waits for as long as
// it is held. Ride and draft files share one loader, which is told the expected suffix and the
// error to make.
std::string system_text(int code) { return std::error_code(code, std::system_category()).message(); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on 127.0.0.1:port, or the errno of the failed step.
// Close-on-exec, so that no server we start inherits the lock.
expected<int, int> listen_on_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(errno);
  // A loopback connection that used the port as its own and now lingers in
  // TIME_WAIT does not hold the lock; another listener on it still does.
  const int reuse = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return unexpected(error);
  }
  const sockaddr_in address = loopback(port);
  // Listening is part of taking the lock: on Linux, two sockets with SO_REUSEADDR can both bind a
  // port while neither listens, and the second listen then fails with EADDRINUSE.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    const int error = errno;
    ::close(fd);
    return unexpected(error);
  }
  return fd;
}

// What sets the two kinds of profile apart: the ending of the file name, and the function that
// builds the error from a path and a reason.
struct RideFileKind {
  std::string_view suffix;
  RideStartError (*error)(std::string path, std::string reason);
};

constexpr RideFileKind kRideFile{".ride.json", &RideStartError::ride_profile};
constexpr RideFileKind kDraftFile{".draft.ride.json", &RideStartError::draft_profile};

expected<void, RideStartError> read_profile(const std::filesystem::path& path, const RideFileKind& kind) {
  auto text = wire::read_text_file(path);
  if (!text) return unexpected(kind.error(wire::display_path(path), std::move(text.error())));
  // The server reads the file itself; the profile is only checked here.
  auto profile = sim::RideProfile::from_json(*text);
  if (!profile) return unexpected(kind.error(wire::display_path(path), profile.error().text()));
  return {};
}

// The contents are checked before the name, so a file wrong in both is reported for its contents.
// The result is the file name without its suffix: hill.ride.json gives hill.
expected<std::string, RideStartError> load_profile(const std::filesystem::path& path, const RideFileKind& kind) {
  if (auto read = read_profile(path, kind); !read) return unexpected(std::move(read.error()));
  const std::string name = path.filename().native();
  // A name that is not UTF-8 has no suffix.
  if (!wire::is_utf8(name) || !name.ends_with(kind.suffix)) {
    return unexpected(kind.error(wire::display_path(path),
                                 fmt::format("its name does not end in {}", kind.suffix)));
  }
  return name.substr(0, name.size() - kind.suffix.size());
}

}  // namespace

std::vector<std::string> server_arguments(std::uint16_t port, double time_scale, const RouteSource& route,
                                          std::span<const std::string> pacers) {
  std::vector<std::string> args = {"--port", std::to_string(port), "--time-scale", wire::plain_number(time_scale)};
  std::visit(
      [&](const auto& source) {
        using S = std::decay_t<decltype(source)>;
        // The default loop is asked for by leaving --route out altogether.
        if constexpr (std::is_same_v<S, RouteSource::DefaultLoop>) {
          return;
        } else {
          args.push_back("--route");
          args.push_back(source.path.native());
          if constexpr (std::is_same_v<S, RouteSource::DraftRideFile>) {
            args.push_back("--start-distance-m");
            args.push_back(wire::plain_number(source.start_distance_m));
          }
        }
      },
      route.value);
  if (!pacers.empty()) {
    std::string joined;
    for (const auto& pacer : pacers) {
      if (!joined.empty()) joined += ',';
      joined += pacer;
    }
    // The ids travel as one argument, a and b as "a,b"; with no pacers the option is left out.
    args.push_back("--pacers");
    args.push_back(std::move(joined));
  }
  return args;
}

expected<std::optional<runtime::ExitStatus>, std::error_code> ServerProcess::try_wait() {
  // Holding no child is an error, not an empty status, which would read as a server that is still
  // running.
  if (!child_) return unexpected(std::error_code(ECHILD, std::system_category()));
  return child_->try_wait();
}

// Success means only that the child was spawned; whether it accepts connections is for
// wait_until_listening to find out.
expected<ServerProcess, RideStartError> server_command_line(const std::filesystem::path& executable,
                                                            std::uint16_t port, double time_scale,
                                                            const RouteSource& route,
                                                            std::span<const std::string> pacers) {
  const auto args = server_arguments(port, time_scale, route, pacers);
  auto child = runtime::Process::spawn(executable, args);
  if (!child) return unexpected(RideStartError::server_spawn(wire::display_path(executable), child.error().text()));
  return ServerProcess(std::move(*child));
}

asio::awaitable<expected<void, RideStartError>> wait_until_listening(asio::ip::tcp::endpoint address,
                                                                     ServerProcess& server,
                                                                     runtime::Clock& clock) {
  const runtime::Instant deadline = clock.now() + LISTEN_LIMIT;
  for (;;) {
    {
      // Each attempt gets a fresh socket, since one whose connect failed cannot be portably
      // reused; the inner scope closes it before the sleep.
      asio::ip::tcp::socket probe(co_await asio::this_coro::executor);
      std::error_code error;
      co_await probe.async_connect(address, asio::redirect_error(asio::use_awaitable, error));
      // A cancelled wait is the runner being dropped: leave, do not probe on.
      if (error == asio::error::operation_aborted) throw std::system_error(error);
      if (!error) co_return expected<void, RideStartError>{};
    }
    // A failure of the question itself is no answer; probing goes on.
    if (auto status = server.try_wait(); status && status->has_value()) {
      co_return unexpected(RideStartError::exited_before_listening((*status)->text()));
    }
    // Checked after the probe and the exit check, so at least one attempt is made and a server
    // that has exited is reported as such, not as slow.
    if (clock.now() > deadline) {
      server.stop();
      co_return unexpected(RideStartError::not_listening("30s"));
    }
    co_await clock.sleep_for(LISTEN_PROBE_INTERVAL);
  }
}

StartLock& StartLock::operator=(StartLock&& other) noexcept {
  // Without this check a self-move would close the descriptor and lose the lock. The exchange
  // leaves the other object at -1, so the descriptor has one owner and is closed once.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void StartLock::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

asio::awaitable<expected<StartLock, RideStartError>> take_start_lock(runtime::Clock& clock, std::uint16_t port) {
  const runtime::Instant started = clock.now();
  for (;;) {
    auto fd = listen_on_loopback(port);
    if (fd) co_return StartLock(*fd);
    // Only EADDRINUSE means that another holder may let go; other errors end the wait at once.
    if (fd.error() != EADDRINUSE) co_return unexpected(RideStartError::start_lock_failed(system_text(fd.error())));
    if (clock.now() - started >= START_LOCK_LIMIT) co_return unexpected(RideStartError::start_lock_busy());
    co_await clock.sleep_for(START_LOCK_RETRY);
  }
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed so that the server can bind the port itself, and from then on nothing reserves
// it: the caller keeps the start lock until the server listens, so that other starts using the
// lock do not pick a port in between.
expected<std::uint16_t, RideStartError> allocate_local_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return unexpected(RideStartError::no_local_port(system_text(errno)));
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return unexpected(RideStartError::no_local_port(system_text(error)));
  }
  ::close(fd);
  // The port is stored in network byte order: 8080 is 0x1F90, which a little-endian machine would
  // read as 0x901F, or 36895, without the conversion.
  return ntohs(address.sin_port);
}

expected<std::string, RideStartError> load_ride_file(const std::filesystem::path& path) {
  return load_profile(path, kRideFile);
}

expected<std::string, RideStartError> load_draft_ride_file(const std::filesystem::path& path) {
  return load_profile(path, kDraftFile);
}

// For a caller that already has a route name: the contents must parse, but the file name's suffix
// is not checked.
expected<void, RideStartError> check_ride_file(const std::filesystem::path& path) {
  return read_profile(path, kRideFile);
}

}  // namespace kestrun::client
