// The resend of unsent ride deletes when the directory admits a session:
// the signed-out queue goes under the signing-in account, another
// account's queue stays.
#include <gtest/gtest.h>

#include "kestrun/client/store/pending_deletes.hpp"
#include "kestrun/testing/temp_dir.hpp"
#include "online/session_testing.hpp"

namespace kestrun::client {
namespace {

class DeletesOnSessionOpen : public testing::SessionFixture {};

TEST_F(DeletesOnSessionOpen, TheSignedOutQueueIsSentUnderTheAccountThatSignsIn) {
  kestrun::testing::TempDir dir{"deletes"};
  PendingDeletes pending = load_pending_deletes(dir.path());
  pending.add("", "while-out");
  pending.add("rider-b", "of-b");
  keep_sign_in("u1");
  auto access = drive(open_session(*state, SessionStarts{{}, [&] { spawn_pending_deletes_thread(*state, pending); }}));
  // The thread's request runs in real time; the virtual clock stands still
  // so its deadline cannot pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pending.uids("u1").empty() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pending.snapshot().accounts, (std::map<std::string, std::set<std::string>>{{"rider-b", {"of-b"}}}));
  EXPECT_EQ(requests_to("/v1/rides/delete"), 1u);
}

}  // namespace
}  // namespace kestrun::client
