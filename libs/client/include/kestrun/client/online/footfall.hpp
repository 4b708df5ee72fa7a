// Usage analytics: what the page tells them (the client it runs in, one
// report per page view or event), the rider's sharing choice kept in
// "footfall-sharing.json", and `Footfall`, whose one sender thread posts
// the reports to an Umami event endpoint one at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/base/drain.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/runtime/clock.hpp"
#include "kestrun/transport/http.hpp"

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client {

// The web view the page runs in.
struct FootfallClient {
  std::string userAgent;  // NOLINT: the page's own key
  std::string screen;     // width x height in pixels, as "1920x1080"
  std::string language;   // the page's language tag

  static constexpr auto json = wire::record(
      "FootfallClient", wire::field("userAgent", &FootfallClient::userAgent),
      wire::field("screen", &FootfallClient::screen), wire::field("language", &FootfallClient::language));

  friend bool operator==(const FootfallClient&, const FootfallClient&) = default;
};

// One page view (url and title only) or one event (with its name and,
// as a rule, its details). The array form may leave off name and data.
struct FootfallReport {
  std::string url;  // the screen's path, "/" when none is known
  std::string title;
  std::optional<std::string> name;
  std::optional<std::map<std::string, wire::Value>> data;  // kept in key order

  static constexpr auto json = wire::record(
      "FootfallReport", wire::field("url", &FootfallReport::url), wire::field("title", &FootfallReport::title),
      wire::field("name", &FootfallReport::name, wire::missing_absent),
      wire::field("data", &FootfallReport::data, wire::missing_absent));

  friend bool operator==(const FootfallReport&, const FootfallReport&) = default;
};

// The test setting that points the analytics at another endpoint, an https
// origin such as "https://127.0.0.1:47913".
inline constexpr std::string_view FOOTFALL_URL_VARIABLE = "KESTRUN_FOOTFALL_URL";
inline constexpr std::string_view FOOTFALL_SHARING_FILE_NAME = "footfall-sharing.json";
// Reports waiting beyond this many push out the oldest.
inline constexpr std::size_t FOOTFALL_QUEUE_LIMIT = 64;

// The endpoint: the origin of KESTRUN_FOOTFALL_URL when it is set, else
// `built_in_origin` (a final "/" dropped), followed by "/api/send".
std::string footfall_endpoint_url(std::string_view built_in_origin);

// Where and as what the reports are sent.
struct FootfallSettings {
  std::string endpoint;  // the full URL of "/api/send"
  std::string website;   // the site identifier the service gave the application
  std::string hostname;  // the host name the application is registered under
};

// The event body of one report from one client, keys in byte order.
std::string footfall_event_body(const FootfallSettings& settings, const FootfallClient& client,
                                const FootfallReport& report);

// The shared analytics state: the sharing choice, the queue and the
// sender. Dropping it stops the sender at its next check; a send in
// flight runs to its end (at most the request's 10 s).
class Footfall final : public DrainOnExit {
 public:
  struct Shared;
  explicit Footfall(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  Footfall(Footfall&&) noexcept = default;
  Footfall& operator=(Footfall&&) = delete;
  ~Footfall() override;

  bool sharing() const;
  // Off empties the queue. The choice holds for the run even when the file
  // cannot be written: "could not keep the choice: <error>".
  expected<void, std::string> set_sharing(bool on);
  // Replaces the client and queues the "app-opened" report.
  void begin(FootfallClient client);
  // Queues the report while sharing is on and a client is known.
  void report(FootfallReport report);

  bool idle() const override;
  // Waits for the queue to empty and the send in flight to end, at most
  // `limit` of the runtime's clock.
  void wait_idle_for(runtime::Duration limit);
  // The exit handler's steady-clock deadline, as a span of the runtime's clock.
  void wait_idle_until(std::chrono::steady_clock::time_point deadline) override;

  // Asks the sender to end at its next check.
  void shutdown();
  bool sender_running() const;
  // The reports waiting, oldest first.
  std::vector<FootfallReport> queued() const;

 private:
  std::shared_ptr<Shared> shared_;
};

// Reads the sharing choice and starts the "footfall-sender" thread; the
// error "starting the footfall sender thread" when it cannot be started.
// The requests run on `http`: its clock times them and every wait.
expected<Footfall, std::string> start_footfall(FootfallSettings settings, std::filesystem::path consent_file,
                                               transport::HttpRuntime http);

// The commands.
expected<void, std::string> set_footfall_sharing(Footfall& footfall, bool on);
bool footfall_sharing(const Footfall& footfall);
void begin_footfall(Footfall& footfall, FootfallClient client);
void report_footfall(Footfall& footfall, FootfallReport report);

}  // namespace kestrun::client
