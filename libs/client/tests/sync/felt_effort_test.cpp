// The felt-effort body: the word, the stored ride, the queue first, and
// the answer sent only for an uploaded ride.
#include "kestrun/client/sync/felt_effort.hpp"

#include <gtest/gtest.h>

#include "kestrun/wire/text.hpp"
#include "sync/training_doubles.hpp"

namespace kestrun::client {
namespace {

using testing::RecordingFeltQueue;
using testing::Rides;
using testing::ScriptedDirectory;

// Records a rider's felt effort through record_felt_effort and checks both the reply and the calls
// made on the way. The scripted directory and the recording queue write to one shared call list,
// so the tests can compare the order of steps across both. The path is word check, ride lookup,
// queue, upload check, and then a send for an uploaded ride. An answer leaves the queue once the
// directory has taken or refused it.
class FeltEffortTest : public ::testing::Test {
 protected:
  Rides rides_;
  ScriptedDirectory directory_;
  // Holds a reference into directory_, so it has to be declared after it.
  RecordingFeltQueue queue_{directory_.calls};

  // Folds the three outcomes into one string: the error text, "pending", or the directory's answer
  // as JSON.
  std::string record(std::int64_t ride_id, std::string_view felt, std::string_view account = "rider-a") {
    auto outcome = record_felt_effort(rides_.store(), ride_id, felt, directory_, queue_, account);
    if (!outcome.has_value()) return outcome.error();
    if (std::holds_alternative<FeltPending>(*outcome)) return "pending";
    return wire::to_json_text(std::get<FeltAnswer>(*outcome));
  }
  std::string queued() const { return wire::to_json_text(queue_.answers); }
};

TEST_F(FeltEffortTest, TheWordMustBeOneOfFive) {
  const auto ride = rides_.add(true);
  // The match is exact: case, a trailing space and a hyphen for the underscore each make a word
  // unknown.
  for (const char* word : {"very hard", "Hard", "HARD", "", "hard ", "all-out", "extreme"}) {
    EXPECT_EQ(record(ride.id, word), std::string(word) + " is not a felt effort");
  }
  // A bad word is refused before the queue or the directory is touched.
  EXPECT_TRUE(directory_.calls.empty());
  for (const char* word : {"easy", "moderate", "hard", "very_hard", "all_out"}) EXPECT_EQ(record(ride.id, word), "pending");
}

TEST_F(FeltEffortTest, AnUnknownRideOrABrokenStoreQueuesNothing) {
  EXPECT_EQ(record(42, "hard"), "no ride 42");
  rides_.poison();
  // The same call now reports the lock, not the missing ride, because the lookup cannot be made.
  EXPECT_EQ(record(42, "hard"), "the ride session lock was poisoned");
  EXPECT_TRUE(directory_.calls.empty());
  EXPECT_EQ(queued(), "[]");
}

TEST_F(FeltEffortTest, ARideNotUploadedIsQueuedAndPending) {
  const auto ride = rides_.add(true);
  EXPECT_EQ(record(ride.id, "hard"), "pending");
  EXPECT_EQ(record(ride.id, "easy", ""), "pending");
  // The queue is written before the upload is asked about. The empty account still queues, which
  // leaves two spaces after "add".
  EXPECT_EQ(directory_.calls, (std::vector<std::string>{"add rider-a " + ride.uid + " hard", "uploaded? " + ride.uid,
                                                        "add  " + ride.uid + " easy", "uploaded? " + ride.uid}));
  EXPECT_EQ(queued(), R"([{"sub":"rider-a","uid":")" + ride.uid + R"(","felt":"hard"},{"sub":"","uid":")" + ride.uid +
                          R"(","felt":"easy"}])");
}

TEST_F(FeltEffortTest, AnUploadedRideSendsTheAnswerAfterQueueingIt) {
  const auto ride = rides_.add(true, 1'700'000'100);
  queue_.uploaded = true;
  const std::string queued_line = R"([{"sub":"rider-a","uid":")" + ride.uid + R"(","felt":"very_hard"}])";
  struct Case {
    const char* what;
    expected<FeltAnswer, DirectoryError> answer;
    std::string result;
    // True when the outcome is final. Unreachable and signed out leave the answer queued for a
    // later try.
    bool dequeued;
  };
  const std::vector<Case> cases = {
      {"answered", FeltAnswer{LevelChangeWire{"threshold", 4.0, 4.5, "raised"}, true},
       R"({"change":{"focus":"threshold","from":4.0,"to":4.5,"reason":"raised"},"recomputed":true})", true},
      {"refused", unexpected(testing::refused("ride_unknown")), "ride_unknown", true},
      {"unreachable", unexpected(testing::unreachable()), "pending", false},
      {"signed out at the directory", unexpected(testing::sign_in()), "pending", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queue_.answers.clear();
    directory_.calls.clear();
    directory_.felt_answers.push_back(c.answer);
    EXPECT_EQ(record(ride.id, "very_hard"), c.result);
    std::vector<std::string> calls = {"add rider-a " + ride.uid + " very_hard", "uploaded? " + ride.uid,
                                      "rides/felt " + ride.uid + " very_hard"};
    // The removal follows the send, so the answer stays queued while the directory is being asked.
    if (c.dequeued) calls.push_back("remove rider-a " + ride.uid);
    EXPECT_EQ(directory_.calls, calls);
    EXPECT_EQ(queued(), c.dequeued ? "[]" : queued_line);
  }
}

}  // namespace
}  // namespace kestrun::client
