// The rider's FTP and weight kept in step with the directory: changes made
// here wait in "rider-numbers-pending.json" per account until the
// directory has them, and reconciliation tells the page which of the
// directory's numbers to adopt.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/expected.hpp"
#include "kestrun/identity/store.hpp"
#include "kestrun/protocol/rider_numbers.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/state_file.hpp"

namespace kestrun::client {

inline constexpr std::string_view RIDER_NUMBERS_TARGET = "kestrun_client::rider_numbers";
inline constexpr std::string_view NUMBERS_PENDING_FILE_NAME = "rider-numbers-pending.json";

// One change of the rider's numbers: what is queued, and what "numbers/set"
// carries (then with exactly one of the two numbers).
struct NumbersSet {
  std::optional<std::uint16_t> ftp_w;
  std::optional<double> rider_kg;
  protocol::NumberSource source = protocol::NumberSource::Rider;
  std::int64_t set_at = 0;

  static constexpr auto json =
      wire::record("NumbersSet", wire::field("ftp_w", &NumbersSet::ftp_w, wire::omit_absent, wire::missing_absent),
                   wire::field("rider_kg", &NumbersSet::rider_kg, wire::omit_absent, wire::missing_absent),
                   wire::field("source", &NumbersSet::source), wire::field("set_at", &NumbersSet::set_at));

  friend bool operator==(const NumbersSet&, const NumbersSet&) = default;
};

// One queued number: the FTP's form holds watts, the weight's kilograms.
template <class V>
struct Unsent {
  V value{};
  protocol::NumberSource source = protocol::NumberSource::Rider;
  std::int64_t set_at = 0;

  static constexpr auto json = wire::record("Unsent", wire::field("value", &Unsent::value),
                                            wire::field("source", &Unsent::source),
                                            wire::field("set_at", &Unsent::set_at));

  friend bool operator==(const Unsent&, const Unsent&) = default;
};

namespace rider_numbers {

// One account's queued numbers; either may be missing.
struct Pending {
  std::optional<Unsent<std::uint16_t>> ftp;
  std::optional<Unsent<double>> rider_kg;

  static constexpr auto json =
      wire::record("rider_numbers::Pending", wire::field("ftp", &Pending::ftp, wire::omit_absent, wire::missing_absent),
                   wire::field("rider_kg", &Pending::rider_kg, wire::omit_absent, wire::missing_absent));

  bool empty() const { return !ftp && !rider_kg; }
  friend bool operator==(const Pending&, const Pending&) = default;
};

// The whole of "rider-numbers-pending.json", by account.
struct PendingFile {
  std::map<std::string, Pending> accounts;

  static constexpr auto json =
      wire::record("rider_numbers::PendingFile", wire::field("accounts", &PendingFile::accounts));

  friend bool operator==(const PendingFile&, const PendingFile&) = default;
};

}  // namespace rider_numbers

// The managed queue, shared by the commands; each change rewrites the file
// under its lock.
class PendingNumbers {
 public:
  // Reads the file at once.
  explicit PendingNumbers(std::filesystem::path path);

  const std::filesystem::path& path() const noexcept { return file_.path(); }

  // Queues the change's numbers; a number set earlier than the queued one
  // is dropped.
  void update(std::string_view account, const NumbersSet& change);
  // Drops the queued numbers still equal to the snapshot's.
  void update(std::string_view account, const rider_numbers::Pending& sent);
  rider_numbers::Pending snapshot(std::string_view account) const;

  // True while a set_rider_numbers call sends the queue.
  std::atomic<bool>& sending() { return sending_; }

 private:
  mutable wire::StateFile<rider_numbers::PendingFile> file_;
  std::atomic<bool> sending_ = false;
};

inline PendingNumbers load_pending_numbers(const std::filesystem::path& data_dir) {
  return PendingNumbers(data_dir / NUMBERS_PENDING_FILE_NAME);
}

// The snapshot's changes, one number each: the FTP, then the weight.
std::vector<NumbersSet> collect_pending_changes(const rider_numbers::Pending& snapshot);

// What reconciliation answers the page, and what it sends.
struct NumbersMerge {
  protocol::RiderNumbers adopt;
  std::vector<NumbersSet> changes;  // the FTP's first

  friend bool operator==(const NumbersMerge&, const NumbersMerge&) = default;
};

// Of the directory's, the queued and the machine's numbers, the later set
// counts; a machine number without a time counts as set `now`.
NumbersMerge merge_current_and_pending(const protocol::RiderNumbers& directory,
                                       const protocol::MachineNumbers& machine,
                                       const rider_numbers::Pending& snapshot, std::int64_t now);

// "numbers" or "numbers/set" with the given fields, at 10 s: the reply's
// "current", or Unreachable "the directory's numbers were unreadable: ...".
asio::awaitable<expected<protocol::RiderNumbers, DirectoryError>> fetch_current_numbers(const DirectoryLink& link,
                                                                                       std::string_view operation,
                                                                                       wire::Value fields);

// Queues the change and, unless another call is sending, sends the
// account's queue until it is empty.
asio::awaitable<expected<void, DirectoryError>> push_pending_numbers(const DirectoryLink& link,
                                                                     PendingNumbers& pending, std::string account,
                                                                     NumbersSet change);

// Asks the directory, merges, sends what it lacks; the numbers to adopt.
asio::awaitable<expected<protocol::RiderNumbers, DirectoryError>> reconcile_with_directory(
    const DirectoryLink& link, PendingNumbers& pending, std::string account, protocol::MachineNumbers machine,
    std::int64_t now);

// The commands' bodies. set_rider_numbers: "bad_source", "unreachable", a
// refusal's reason; signed out it does nothing. reconcile_rider_numbers:
// "not_signed_in", "unreachable", a refusal's reason.
asio::awaitable<expected<void, std::string>> set_rider_numbers(identity::SessionStore& sessions,
                                                               const DirectoryLink& link, PendingNumbers& pending,
                                                               std::optional<std::uint16_t> ftp_w,
                                                               std::optional<double> rider_kg, std::string source,
                                                               std::int64_t set_at);
asio::awaitable<expected<protocol::RiderNumbers, std::string>> reconcile_rider_numbers(
    identity::SessionStore& sessions, const DirectoryLink& link, PendingNumbers& pending,
    protocol::MachineNumbers machine);

}  // namespace kestrun::client
