// The rides-room bodies against the directory stand-in: the merged list as
// the page reads it, a delete reaching the directory, an import's body and
// answers, a directory ride's report, and store reads that go on while a
// fetch stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <openssl/evp.h>

#include "kestrun/client/online/directory_services.hpp"
#include "kestrun/client/store/ride_history.hpp"
#include "kestrun/client/store/ride_import.hpp"
#include "kestrun/client/store/ride_list.hpp"
#include "kestrun/client/workouts/ride_report.hpp"
#include "online/directory_testing.hpp"
#include "store/rides_room_doubles.hpp"

namespace kestrun::client {
namespace {

using namespace std::chrono_literals;
using Makeup = testing::StoredRides::Makeup;

class RidesAtTheStandIn : public testing::DirectoryFixture {
 protected:
  // A new link is built on each call, but with the same identity, so what upload() sends is found
  // again by a LinkedStoredRides made later in the test.
  DirectoryLink real_link() {
    return DirectoryLink{identity, standin().directory_url() + "/v1/session", {&rt.clock(), pool.get_executor()}};
  }

  // A ride the directory keeps, uploaded the way this program uploads.
  void upload(std::string uid, std::int64_t started, const std::vector<RideSample>& samples,
              std::optional<std::string> kind = std::nullopt) {
    // The duration is the number of samples, so thirty samples become the 30 in the expected list
    // text. The other figures are fixed because that text spells them out.
    protocol::RideUploadSummary ride;
    ride.uid = std::move(uid);
    ride.summary.name = "Far road";
    ride.summary.started_at_unix_s = started;
    ride.summary.duration_s = static_cast<std::uint32_t>(samples.size());
    ride.summary.distance_m = 1234.5;
    ride.summary.average_power_w = 210;
    ride.summary.max_power_w = 410;
    ride.summary.average_cadence_rpm = 88;
    ride.samples_gz = protocol::encode_samples(testing::columns_of(samples));
    wire::Value body = wire::to_value(ride);
    // The kind is put into the body after the conversion, and just when the caller gave one.
    // "outdoor" is what later brings the uid into outdoor_uids.
    if (kind) body.insert("kind", wire::Value(*kind));
    auto sent = rt.block_on(send_ride_upload(real_link(), std::move(body)));
    // A fatal assertion in a helper leaves the helper alone: the calling test runs on and may fail
    // again further down.
    ASSERT_TRUE(sent.has_value());
  }
  // Gives copies of the recorded requests whose path is exactly this one. A record without a path
  // would be dereferenced as null, so each one must carry it.
  std::vector<wire::Value> requests_to(std::string_view path) {
    std::vector<wire::Value> out;
    for (auto& r : requests()) {
      if (r.find("path")->as_string() == path) out.push_back(r);
    }
    return out;
  }

  runtime::Runtime rt;
  testing::StoredRides stored;
};

TEST_F(RidesAtTheStandIn, TheMergedListIsWrittenAsThePageReadsIt) {
  // The first ride is both in the store and at the directory under one uid and must come out once.
  // The outdoor ride is known to the directory alone. With starts at 2000 and 1500, the later ride
  // stands first.
  const auto here = stored.add(Makeup().started(2000).samples(testing::steady_samples(60, 200)));
  upload(here.uid, 2000, testing::steady_samples(60, 200));
  upload("outdoor-1", 1500, testing::steady_samples(30, 150), "outdoor");
  LinkedStoredRides directory(real_link(), rt);
  auto got = list_your_rides_merged(stored.store(), directory, {});
  ASSERT_TRUE(got.has_value()) << got.error();

  auto local = list_rides(stored.store());
  ASSERT_TRUE(local.has_value() && local->size() == 1);
  // The first row is taken from list_rides instead of being spelled out, so the merge must pass a
  // local row on unchanged. The directory's row has id 0, null for what the upload did not carry,
  // and an empty power trace, since its samples are not in the list.
  EXPECT_EQ(wire::to_json_text(*got),
            R"({"rides":[)" + wire::to_json_text(local->front()) +
                R"(,{"id":0,"uid":"outdoor-1","on_this_machine":false,"name":"Far road","started_at_unix_s":1500,)"
                R"("finished":true,"summary":{"duration_s":30,"distance_m":1234.5,"elevation_gain_m":0.0,)"
                R"("average_power_w":210,"max_power_w":410,"average_cadence_rpm":88,"normalised_power_w":null,)"
                R"("average_heart_rate_bpm":null,"max_heart_rate_bpm":null},"workout_name":null,"workout_ftp_w":null,)"
                R"("ftp_test_protocol":null,"ftp_test_ftp_w":null,"ftp_test_effort_w":null,"ftp_test_effort_s":null,)"
                R"("ftp_test_invalid":null,"ftp_offer":null,"power_trace":[]}],"directory_loaded":true,)"
                R"("outdoor_uids":["outdoor-1"]})");
  // One merged list costs one list request, however many rides come back.
  EXPECT_EQ(requests_to("/v1/rides/list").size(), 1u);
}

TEST_F(RidesAtTheStandIn, ADeleteReachesTheDirectoryAndLeavesNothingQueued) {
  // The ride carries an upload time and the same uid is then uploaded, so there are two copies to
  // delete.
  const auto here = stored.add(Makeup().samples(testing::steady_samples(60, 200)).uploaded_at(5));
  upload(here.uid, 1'700'000'000, testing::steady_samples(60, 200));
  kestrun::testing::TempDir dir{"deletes"};
  PendingDeletes pending = load_pending_deletes(dir.path());
  LinkedStoredRides directory(real_link(), rt);
  auto outcome = delete_ride_local_and_remote(stored.store(), here.uid, directory, pending, "u1");
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_FALSE(outcome->directory_pending);
  // The last request is the delete itself, and its body is the uid and nothing else.
  EXPECT_EQ(wire::to_json_text(last_fields()), R"({"uid":")" + here.uid + R"("})");
  // The directory answered, so no account may be left with a delete waiting to be sent again.
  EXPECT_TRUE(pending.snapshot().accounts.empty());
  // The merged list draws on both sides, so an empty one shows that the ride is gone from the
  // store and from the directory.
  auto listed = list_your_rides_merged(stored.store(), directory, {});
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->rides.empty());
}

TEST_F(RidesAtTheStandIn, AnImportSendsTheFileAndReadsTheAnswer) {
  kestrun::testing::TempDir dir{"import"};
  // The length is given because a plain literal would end at the zero byte after "FIT". The
  // literal has eleven characters, and the twelfth byte is its closing zero.
  const std::string bytes = std::string("FIT\0\x01\x02 ride", 12);
  const auto path = dir.write("morning.fit", bytes);
  // The two answers are used in the order they are queued: the first import creates the ride, the
  // second gets the same uid with created false.
  answer("rides/import", 200, R"({"uid":"imp-1","created":true})");
  answer("rides/import", 200, R"({"uid":"imp-1","created":false})");
  LinkedRideImport directory(real_link(), rt);
  auto first = import_ride_file(path, directory);
  auto second = import_ride_file(path, directory);
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, (ImportedRide{"imp-1", true}));
  EXPECT_EQ(*second, (ImportedRide{"imp-1", false}));
  // These are the fields of the second import, the last request sent. Both imports read the same
  // file, so either would do.
  const wire::Value fields = last_fields();
  EXPECT_EQ(fields.find("file_name")->as_string(), "morning.fit");
  const std::string b64 = fields.find("file_b64")->as_string();
  std::string decoded(b64.size(), '\0');
  // Base64 turns three bytes into four characters, so a buffer as long as the text is large enough
  // for the decoded bytes.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte is taken off for each '='.
  // Here 12 bytes make 16 characters without padding, and n is already 12.
  decoded.resize(static_cast<std::size_t>(n) - static_cast<std::size_t>(std::count(b64.begin(), b64.end(), '=')));
  EXPECT_EQ(decoded, bytes);
}

TEST_F(RidesAtTheStandIn, ADirectoryRideIsFetchedAndReported) {
  // An earlier ride in the store, at a steady 300 W. It is the record that the directory's 250 W
  // ride is measured against below.
  stored.add(Makeup().started(1000).samples(testing::steady_samples(400, 300)));
  const auto samples = testing::steady_samples(400, 250);
  upload("far-1", 2000, samples);
  LinkedStoredRides directory(real_link(), rt);
  auto got = ride_report_body(stored.store(), stored.dir() / "workouts", "far-1", directory);
  ASSERT_TRUE(got.has_value()) << got.error();
  // The ride has no row in the store, hence id 0 and not on this machine.
  EXPECT_EQ(got->row.id, 0);
  EXPECT_FALSE(got->row.on_this_machine);
  EXPECT_EQ(got->samples, samples);
  // Unlike a row of the merged list, a report has the samples at hand, so its trace is filled from
  // them.
  EXPECT_EQ(got->row.power_trace, ride_power_trace(samples));
  ASSERT_EQ(got->power_bests.size(), 6u);
  // The record before this ride comes from the store: 300 W from the ride that started at 1000,
  // not the 250 W of the fetched ride itself.
  EXPECT_EQ(got->power_bests[0].record_before_w, 300);

  // A reply without samples is unreadable, so as if unreachable; a refusal.
  answer("rides/get", 200, R"({"uid":"far-2","name":"x","started_at_unix_s":1,"duration_s":1,"distance_m":0,)"
                           R"("elevation_gain_m":0,"sample_count":0,"uploaded_at_unix_s":0,"analysis":null,"blocks":[]})");
  auto unreadable = ride_report_body(stored.store(), stored.dir() / "workouts", "far-2", directory);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error(), REPORT_NOT_REACHED);
  auto unknown = ride_report_body(stored.store(), stored.dir() / "workouts", "nowhere", directory);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "no ride with uid nowhere");
}

TEST_F(RidesAtTheStandIn, StoreReadsGoOnWhileAFetchStalls) {
  // The one row the store read must return while the fetch is stalled.
  stored.add(Makeup().samples(testing::steady_samples(30, 200)));
  upload("slow-1", 2000, testing::steady_samples(30, 250));
  // The next ride fetch is held for 1500 ms and then answered with a 404, once. That pause is the
  // time in which the store read has to finish.
  wire::Value rule = wire::Value::object();
  rule.insert("service", wire::Value("directory"));
  rule.insert("path", wire::Value("/v1/rides/get"));
  rule.insert("status", wire::Value(404));
  rule.insert("body_text", wire::Value(R"({"reason":"unknown_ride","message":"none"})"));
  rule.insert("stall_ms", wire::Value(1500));
  rule.insert("times", wire::Value(1));
  standin().script(wire::to_json_text(rule));

  // Written by the report thread and read by the test thread, hence atomic.
  std::atomic<bool> reported{false};
  LinkedStoredRides directory(real_link(), rt);
  // The thread uses the store, the link and the flag by reference, so it must be joined before
  // they go. No fatal assertion may stand between here and the join: returning with a joinable
  // thread ends the program.
  std::thread report([&] {
    auto got = ride_report_body(stored.store(), stored.dir() / "workouts", "slow-1", directory);
    EXPECT_FALSE(got.has_value());
    reported = true;
  });
  // Wait for the fetch to be asked, then read the store meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The store is read after the request has been recorded, so the fetch is already in its stall.
  // The deadline keeps the loop from running for ever if no request comes.
  while (requests_to("/v1/rides/get").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  auto rows = list_rides(stored.store());
  // The flag is taken before the join, since after it the report is done in any case. If the
  // report held the store during its fetch, list_rides would have to wait out the stall.
  const bool read_first = !reported.load();
  report.join();
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_TRUE(read_first);
}

}  // namespace
}  // namespace kestrun::client
