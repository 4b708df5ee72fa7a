/*
 * Checks the series of delays a Backoff hands out. next_delay() answers the current delay and then
 * doubles it up to the maximum, so the tests look at both the answers and the value left for the
 * next call. They also cover reset() and the edge where doubling no longer fits in nanoseconds.
 */
#include "kestrun/runtime/backoff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace kestrun::runtime {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Advances the caller's backoff, so a second call goes on where the first stopped.
std::vector<nanoseconds> delays(Backoff& backoff, std::size_t count) {
  std::vector<nanoseconds> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(backoff.next_delay());
  return out;
}

struct Series {
  const char* name;
  nanoseconds first;
  nanoseconds max;
  std::vector<nanoseconds> expected;
};

// Lets gtest print the case's name in failures instead of its raw bytes.
void PrintTo(const Series& s, std::ostream* os) { *os << s.name; }

class BackoffSeries : public ::testing::TestWithParam<Series> {};

TEST_P(BackoffSeries, DoublesUpToMaxThenStays) {
  const Series& s = GetParam();
  Backoff backoff = Backoff::starting(s.first, s.max);
  EXPECT_THAT(delays(backoff, s.expected.size()), ::testing::ElementsAreArray(s.expected));
}

// The maximum limits the doubled value, not the first delay: 16s doubles to 32s and becomes 30s,
// while a first of 5s with a maximum of 2s is still answered once as 5s.
INSTANTIATE_TEST_SUITE_P(
    Table, BackoffSeries,
    ::testing::Values(
        Series{"session_reconnect", 1s, 30s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
        Series{"device_session", 500ms, 30s, {500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s}},
        Series{"connect_series", 20ms, 2s,
               {20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1280ms, 2000ms, 2000ms}},
        Series{"max_below_first", 5s, 2s, {5s, 2s, 2s}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Backoff, ResetStartsAgainFromFirst) {
  Backoff backoff = Backoff::starting(20ms, 2s);
  // Uses up 20, 40, 80 and 160ms, which leaves 320ms as the next delay.
  delays(backoff, 4);
  EXPECT_EQ(backoff.current, 320ms);
  backoff.reset();
  EXPECT_EQ(backoff.current, 20ms);
  EXPECT_THAT(delays(backoff, 3), ::testing::ElementsAre(20ms, 40ms, 80ms));
}

TEST(Backoff, CurrentGivenApartFromFirstIsUsedFirst) {
  Backoff backoff{.first = 1s, .max = 30s, .current = 8s};
  EXPECT_THAT(delays(backoff, 3), ::testing::ElementsAre(8s, 16s, 30s));
  // Goes back to `first`, 1s, not to the 8s it was made with.
  backoff.reset();
  EXPECT_EQ(backoff.next_delay(), 1s);
}

TEST(BackoffDeathTest, DoublingPastTheRangeAborts) {
  // Runs the death test in a freshly executed process rather than a bare fork, which suits a
  // program that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The largest count is 2^63 - 1, so half of it plus one is 2^62, the smallest value whose double
  // does not fit.
  const nanoseconds huge = nanoseconds::max();
  // The delay before the doubling is still answered; the doubling itself dies,
  // even when `max` would have capped the result.
  Backoff backoff{.first = huge / 2 + 1ns, .max = huge, .current = huge / 2 + 1ns};
  EXPECT_DEATH(backoff.next_delay(), "overflow when multiplying duration by scalar");
  Backoff at_max{.first = huge, .max = huge, .current = huge};
  EXPECT_DEATH(at_max.next_delay(), "overflow when multiplying duration by scalar");
}

TEST(Backoff, LargestDoublingThatFitsIsFine) {
  const nanoseconds half = nanoseconds::max() / 2;
  Backoff backoff{.first = half, .max = nanoseconds::max(), .current = half};
  EXPECT_EQ(backoff.next_delay(), half);
  // The half was rounded down, so its double is 2^63 - 2, one below the maximum, and is neither
  // capped nor overflowing.
  EXPECT_EQ(backoff.current, half * 2);
}

}  // namespace
}  // namespace kestrun::runtime
