// The eight listeners on 127.0.0.1: the seven services over TLS and the
// control API in plain HTTP, each on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestrun/expected.hpp"
#include "services/options.hpp"
#include "services/services.hpp"
#include "services/tls_files.hpp"

namespace kestrun::services {

struct Ports {
  std::uint16_t directory = 0;
  std::uint16_t signin = 0;
  std::uint16_t tellbox = 0;
  std::uint16_t footfall = 0;
  std::uint16_t control = 0;
  std::uint16_t pieces = 0;
  std::uint16_t video = 0;
  std::uint16_t updates = 0;
};

class Listeners {
 public:
  // Binds every port (0: a free one); the error names the service that
  // could not listen.
  static expected<std::unique_ptr<Listeners>, std::string> bind(const Options& options, const TlsFiles& tls);
  ~Listeners();
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;

  const Ports& ports() const { return ports_; }
  // Starts answering with `services`, which must outlive stop().
  void serve(Services& services);
  // Stops every listener and waits for its thread.
  void stop();

 private:
  struct Impl;
  explicit Listeners(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  Ports ports_;
};

// The addresses the ready line names.
Addresses addresses_of(const Ports& ports);

}  // namespace kestrun::services
