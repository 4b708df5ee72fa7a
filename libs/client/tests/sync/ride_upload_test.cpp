// The ride upload worker against the directory stand-in: the order rides
// go in, the local refusals and the narrowing of the record, the back-off
// waits on the virtual clock, kicks during waits and uploads, and the
// outcomes that end a pass.
#include "kestrun/client/sync/ride_upload.hpp"

#include <gtest/gtest.h>

#include "kestrun/protocol/stored_ride.hpp"
#include "kestrun/runtime/log.hpp"
#include "sync/upload_testing.hpp"

namespace kestrun::client {
namespace {

using testing::MadeRide;
using testing::UploadFixture;

class RideUploadTest : public UploadFixture {};

// Collects the refusals logged by the worker and checks that each record under its target is a
// warning. A missing field shows as "-".
std::vector<std::string> refusal_events(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const log::Record& record : capture.records()) {
    if (record.target != RIDE_UPLOAD_TARGET) continue;
    EXPECT_EQ(record.level, log::Level::Warn);
    out.push_back(record.message + " uid=" + record.field_text("uid").value_or("-") +
                  " reason=" + record.field_text("reason").value_or("-"));
  }
  return out;
}

TEST_F(RideUploadTest, DueRidesGoByStartThenIdAndARideWithoutSamplesIsRefusedHere) {
  log::Capture capture(log::Level::Warn);
  // Recorded out of order on purpose: the start time decides first, and the two rides with equal
  // starts go by id.
  const MadeRide later = record(1'700'000'500);
  const MadeRide first = record(1'700'000'100);
  const MadeRide second = record(1'700'000'100);
  const MadeRide empty = record(1'700'000'000, 0);
  {
    // Neither an unfinished ride nor one already judged is sent.
    auto db = store->lock();
    ASSERT_TRUE(insert_ride(**db, "still riding", 1'600'000'000, std::nullopt).has_value());
  }
  const MadeRide refused_before = record(1'600'000'000);
  // This ride has an earlier start than the rides to be sent, so it would go out first if a
  // refusal did not take it off the due list.
  sql("UPDATE rides SET upload_refused = 'bad_ride' WHERE id = " + std::to_string(refused_before.id));

  kick();
  ASSERT_TRUE(passes(1));
  // The ride without samples is absent: it is refused locally and never reaches the directory.
  EXPECT_EQ(uploaded_uids(), (std::vector<std::string>{first.uid, second.uid, later.uid}));
  EXPECT_EQ(refusal_events(capture), (std::vector<std::string>{"a ride is refused and will not be sent again uid=" +
                                                               empty.uid + " reason=no_samples"}));
  EXPECT_EQ(ride(empty.id).upload_refused, "no_samples");
  EXPECT_FALSE(ride(empty.id).uploaded_at_unix_s);
  // The upload time is the clock's.
  for (const MadeRide& sent : {first, second, later}) EXPECT_EQ(ride(sent.id).uploaded_at_unix_s, 1'700'000'000);
  EXPECT_EQ(ride(refused_before.id).upload_refused, "bad_ride");

  // Nothing is due any more: a second pass sends nothing.
  kick();
  // passes counts the passes ended since the test began, hence 2 for the second kick.
  ASSERT_TRUE(passes(2));
  EXPECT_EQ(uploaded_uids().size(), 3u);
}

TEST_F(RideUploadTest, TheRecordMayTakeExactlyTheLimit) {
  // The name takes up what the rest of the record leaves, byte for byte.
  const MadeRide probe = record(1'700'000'000, 3, {}, "x");
  // Measures the record with a name of one character; the rest of its size is what the name has to
  // fill up.
  const std::size_t base =
      wire::to_json_text(*build_upload_body(ride(probe.id), {}, testing::some_samples(3))).size();
  {
    auto db = store->lock();
    // The probe is deleted so that the pass does not upload it too.
    ASSERT_TRUE(delete_ride(**db, probe.id).has_value());
  }
  // The 1 is added because base already counts one x. With a limit of 1000 and a base of 900, the
  // rest takes 899 bytes and the name 101, which makes exactly 1000.
  const std::string fits(MAX_UPLOAD_RECORD_BYTES - base + 1, 'x');
  const MadeRide exact = record(1'700'000'100, 3, {}, fits);
  const MadeRide over = record(1'700'000'200, 3, {}, fits + "x");
  // Confirms that the other fields of this ride take as many bytes as the probe's did.
  ASSERT_EQ(wire::to_json_text(*build_upload_body(ride(exact.id), {}, testing::some_samples(3))).size(),
            MAX_UPLOAD_RECORD_BYTES);

  kick();
  ASSERT_TRUE(passes(1));
  EXPECT_EQ(uploaded_uids(), (std::vector<std::string>{exact.uid}));
  EXPECT_TRUE(ride(exact.id).uploaded_at_unix_s);
  // One byte more is refused before any request is made.
  EXPECT_EQ(ride(over.id).upload_refused, "too_large");
}

TEST_F(RideUploadTest, ValuesThatDoNotFitAreNullAndBlocksThatDoNotFitAreLeftOut) {
  const MadeRide made =
      record(1'700'000'000, 5, {testing::a_block(0), testing::a_block(1, 70'000), testing::a_block(2)});
  // Mixes values that do not fit with ones that do, to show that each column is judged by itself.
  // 70000 is above 65535, 4294967296 is two to the power of 32, and the plan is not valid JSON.
  sql("UPDATE rides SET ftp_w = 70000, workout_name = 'Over-unders', workout_ftp_w = 250, workout_plan = '{not json',"
      " ftp_test_effort_s = 4294967296, rider_kg = 72.0, lease = 'grant-7' WHERE id = " +
      std::to_string(made.id));

  kick();
  ASSERT_TRUE(passes(1));
  const auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const wire::Value& ride = sent[0];
  EXPECT_EQ(ride.size(), 27u);
  // The member is present and null; a value that does not fit is not dropped from the record.
  EXPECT_TRUE(ride.find("ftp_w")->is_null());
  EXPECT_TRUE(ride.find("workout_plan")->is_null());
  EXPECT_TRUE(ride.find("ftp_test_effort_s")->is_null());
  EXPECT_EQ(ride.find("workout_ftp_w")->as_i64(), 250);
  EXPECT_EQ(ride.find("rider_kg")->as_f64(), 72.0);
  EXPECT_EQ(ride.find("lease")->as_string(), "grant-7");
  std::vector<std::int64_t> indices;
  for (const auto& block : ride.find("blocks")->as_array()) indices.push_back(block.find("block_index")->as_i64());
  // Block 1 is left out whole, and block 2 keeps its index instead of moving up.
  EXPECT_EQ(indices, (std::vector<std::int64_t>{0, 2}));

  // The samples travel as packed columns, so they are decoded and compared with the rows they came
  // from.
  auto columns = protocol::decode_samples(ride.find("samples_gz")->as_string());
  ASSERT_TRUE(columns.has_value());
  const auto samples = testing::some_samples(5);
  ASSERT_EQ(columns->t_s.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(columns->t_s[i], samples[i].t_s);
    EXPECT_EQ(columns->power_w[i], samples[i].power_w);
    EXPECT_EQ(columns->cadence_rpm[i], samples[i].cadence_rpm);
    EXPECT_EQ(columns->speed_ms[i], samples[i].speed_ms);
    EXPECT_EQ(columns->distance_m[i], samples[i].distance_m);
    EXPECT_EQ(columns->route_distance_m[i], samples[i].route_distance_m);
    EXPECT_EQ(columns->elevation_m[i], samples[i].elevation_m);
    EXPECT_EQ(columns->heart_rate_bpm[i].has_value(), samples[i].heart_rate_bpm.has_value());
  }
}

TEST_F(RideUploadTest, AnUnreachableDirectoryIsAskedAfter30Then120ThenEvery600Seconds) {
  const MadeRide made = record(1'700'000'000);
  unreachable(4);
  kick();
  for (int seconds : {30, 120, 600, 600}) expect_wait(seconds);
  ASSERT_TRUE(passes(1));
  // Four failures and one success make five requests, all in one pass, because a wait does not end
  // it.
  EXPECT_EQ(uploaded_uids().size(), 5u);
  EXPECT_TRUE(ride(made.id).uploaded_at_unix_s);
}

TEST_F(RideUploadTest, ASuccessDoesNotShortenTheNextWait) {
  record(1'700'000'000);
  const MadeRide next = record(1'700'000'100);
  // Two failures of the first ride, its success, then a failure of the next,
  // all scripted before the pass starts: the next ride follows the success at
  // once.
  unreachable(2);
  answer_itself("rides/upload");
  unreachable(1);
  kick();
  expect_wait(30);
  expect_wait(120);
  // Waits are counted over the whole pass and not per ride, so the first failure of the second
  // ride already waits the third length.
  expect_wait(600);
  ASSERT_TRUE(passes(1));
  EXPECT_TRUE(ride(next.id).uploaded_at_unix_s);
}

TEST_F(RideUploadTest, AKickEndsAWaitAtOnceAndStillCountsIt) {
  const MadeRide made = record(1'700'000'000);
  unreachable(4);
  kick();
  expect_wait(30);
  expect_wait(120);
  // The third attempt has failed by now and the pass is in its third wait.
  ASSERT_TRUE(in_wait());
  // The kick's thread only signals; the waiting pass tries again at once.
  kick();
  // The fourth request went out without the clock reaching the end of that wait, and the pass is
  // asleep again.
  ASSERT_TRUE(drive_until([&] { return uploaded_uids().size() == 4 && clock.sleepers() == 1; }));
  expect_wait(600);
  ASSERT_TRUE(passes(1));
  EXPECT_TRUE(ride(made.id).uploaded_at_unix_s);
  // The second kick was used up by the wait, so no further pass follows.
  EXPECT_EQ(worker->signal->passes_ended.load(), 1u);
}

TEST_F(RideUploadTest, AKickDuringAnUploadMakesExactlyOneMorePass) {
  const MadeRide made = record(1'700'000'000);
  script_upload(200, "{}", 300);
  kick();
  // The second kick must find the pass running; otherwise it would start a pass of its own.
  ASSERT_TRUE(drive_until([&] { return worker->signal->running.load(); }));
  kick();
  ASSERT_TRUE(settle());
  EXPECT_EQ(worker->signal->passes_ended.load(), 2u);
  // The extra pass finds nothing due, so the ride goes out once.
  EXPECT_EQ(uploaded_uids(), (std::vector<std::string>{made.uid}));
  EXPECT_FALSE(worker->signal->running.load());
  // Every thread ran the felt step, the one that only signalled too.
  EXPECT_EQ(felt_steps.load(), 2);
}

TEST_F(RideUploadTest, TheKickThatRestartsAPassEndsItsFirstWait) {
  record(1'700'000'000);
  const MadeRide next = record(1'700'000'100);
  script_upload(200, "{}", 300);
  // Ends the first pass with the second ride still due, so the restarted pass has something to
  // send.
  script_upload(426, R"({"error":{"reason":"build_too_old","message":"update"}})");
  unreachable(3);
  kick();
  ASSERT_TRUE(drive_until([&] { return worker->signal->running.load(); }));
  kick();
  // The restarted pass: at once, then 120 s, then 600 s.
  ASSERT_TRUE(drive_until([&] { return uploaded_uids().size() == 4 && clock.sleepers() == 1; }));
  EXPECT_EQ(worker->signal->passes_ended.load(), 1u);
  expect_wait(120);
  expect_wait(600);
  ASSERT_TRUE(passes(2));
  // The last failure and the final success bring the count to six.
  EXPECT_EQ(uploaded_uids().size(), 6u);
  EXPECT_TRUE(ride(next.id).uploaded_at_unix_s);
}

TEST_F(RideUploadTest, SignInNeededEndsThePassWithEveryRideStillDue) {
  const MadeRide made = record(1'700'000'000);
  identity.failure = DirectoryError::sign_in();
  kick();
  ASSERT_TRUE(passes(1));
  EXPECT_TRUE(uploads().empty());
  EXPECT_FALSE(ride(made.id).uploaded_at_unix_s);
  // Being signed out says nothing about the ride, so it is neither stamped nor refused and stays
  // due.
  EXPECT_FALSE(ride(made.id).upload_refused);

  // Signed in again, the next pass starts its waits from 30 s.
  identity.failure.reset();
  unreachable(1);
  kick();
  // The count of waits belongs to a pass, so a new pass begins with the shortest one.
  expect_wait(30);
  ASSERT_TRUE(passes(2));
  EXPECT_TRUE(ride(made.id).uploaded_at_unix_s);
}

TEST_F(RideUploadTest, ATooOldBuildStoresNothingAndARefusalIsFinal) {
  log::Capture capture(log::Level::Warn);
  const MadeRide old = record(1'700'000'000);
  const MadeRide bad = record(1'700'000'100);
  script_upload(426, R"({"error":{"reason":"build_too_old","message":"update"}})");
  kick();
  ASSERT_TRUE(passes(1));
  // The second ride was not tried: a build that is too old would fail for every ride, so the pass
  // stops.
  EXPECT_EQ(uploaded_uids(), (std::vector<std::string>{old.uid}));
  EXPECT_FALSE(ride(old.id).uploaded_at_unix_s);
  EXPECT_FALSE(ride(old.id).upload_refused);
  EXPECT_TRUE(refusal_events(capture).empty());

  script_upload(200, "{}");
  script_upload(400, R"({"error":{"reason":"bad_ride","message":"no"}})");
  kick();
  ASSERT_TRUE(passes(2));
  // The old ride goes again because it stayed due. The second ride is sent once and then refused
  // for good.
  EXPECT_EQ(uploaded_uids(), (std::vector<std::string>{old.uid, old.uid, bad.uid}));
  EXPECT_TRUE(ride(old.id).uploaded_at_unix_s);
  EXPECT_EQ(ride(bad.id).upload_refused, "bad_ride");
  EXPECT_EQ(refusal_events(capture), (std::vector<std::string>{"a ride is refused and will not be sent again uid=" +
                                                               bad.uid + " reason=bad_ride"}));
}

TEST_F(RideUploadTest, TheAnswerIsKeptEvenWhenTheUploadTimeCannotBeWritten) {
  log::Capture capture(log::Level::Warn);
  const MadeRide made = record(1'700'000'000);
  // Makes only the write of the upload time fail, so the upload itself succeeds and its answer
  // arrives.
  sql("CREATE TRIGGER no_upload_time BEFORE UPDATE OF uploaded_at_unix_s ON rides BEGIN SELECT RAISE(ABORT, 'disk"
      " says no'); END");
  script_upload(200, R"({"progress":{"level":3},"ftp_update":null,"analysis":{"tss":41}})");
  kick();
  // The failed write is treated like a failed upload: the pass waits and the ride is tried again.
  ASSERT_TRUE(in_wait());
  // The answer is stored apart from the upload time, so it can be read although the ride does not
  // count as uploaded.
  auto kept = worker->answers->lookup(made.uid);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(wire::to_json_text(*kept), R"({"progress":{"level":3},"ftp_update":null,"analysis":{"tss":41}})");
  EXPECT_FALSE(ride(made.id).uploaded_at_unix_s);
  bool logged = false;
  for (const log::Record& record : capture.records()) {
    if (record.target == RIDE_UPLOAD_TARGET && record.message == "what the directory said of a ride could not be kept") {
      logged = record.field_text("err").value_or("").find("disk says no") != std::string::npos;
    }
  }
  EXPECT_TRUE(logged);

  // The ride stayed due and goes again after the wait.
  sql("DROP TRIGGER no_upload_time");
  expect_wait(30);
  ASSERT_TRUE(passes(1));
  // The directory gets the same ride twice, once for each attempt to store the time.
  EXPECT_EQ(uploaded_uids().size(), 2u);
  EXPECT_TRUE(ride(made.id).uploaded_at_unix_s);
}

TEST(UploadBackoff, GrowsTo600Seconds) {
  std::vector<long> lengths;
  // The argument is the number of waits already made: 0 gives 30 s, 1 gives 120 s, and from 2 on
  // it stays at 600 s.
  for (std::uint32_t waits = 0; waits < 5; ++waits) lengths.push_back(upload_backoff_length(waits).count());
  EXPECT_EQ(lengths, (std::vector<long>{30, 120, 600, 600, 600}));
}

TEST(UploadBody, NoSummaryIsRefusedAndNoSamplesComesFirst) {
  RideRecord unfinished;
  unfinished.uid = "u";
  const auto samples = testing::some_samples(1);
  EXPECT_EQ(build_upload_body(unfinished, {}, samples).error(), "no_summary");
  // This ride lacks both a summary and samples, and the samples are what gets reported.
  EXPECT_EQ(build_upload_body(unfinished, {}, {}).error(), "no_samples");
}

}  // namespace
}  // namespace kestrun::client
