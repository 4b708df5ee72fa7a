// The route folder's files: recipe paths, side-file names, the bake lock
// against the real `ps` (live, dead, zombie and racing holders), the atomic
// writes, the unit store, the hashing record and the bake state's reader.
#include "kestrun/footage_bake/route_files.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kestrun/runtime/process.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::footage_bake {
namespace {

namespace fs = std::filesystem;
using kestrun::testing::TempDir;
using Call = wire::FaultyFileOps::Call;

// Returns nullopt for a file that cannot be opened and an empty string for an empty one, so a test
// can tell the two apart.
std::optional<std::string> route_files_contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string own_id() { return std::to_string(::getpid()); }

// A child that runs until its guard goes.
runtime::Process sleeper() {
  // Sixty seconds is only an upper bound: the tests kill the child or let its guard end it long
  // before. The absolute path keeps the spawn independent of PATH.
  auto child = runtime::Process::spawn(fs::path("/bin/sleep"), std::vector<std::string>{"60"});
  if (!child) throw std::runtime_error(child.error().text());
  return std::move(*child);
}

// The id of a process that has ended and been reaped.
std::uint32_t dead_id() {
  // Waiting for the child removes it from the process table, which sets this id apart from a
  // Zombie's.
  auto child = runtime::Process::spawn(fs::path("/bin/true"), {});
  if (!child) throw std::runtime_error(child.error().text());
  (void)child->wait();
  return static_cast<std::uint32_t>(child->id());
}

// A forked child that ends at once and stays unreaped until the object goes.
struct Zombie {
  // The fork happens while the member is initialised, so the constructor's body runs in both
  // processes and has to tell them apart by `pid`.
  pid_t pid = ::fork();
  Zombie() {
    // `_exit` ends the child at once, without running destructors or exit handlers that belong to
    // the test process.
    if (pid == 0) ::_exit(0);
    // Ended but not reaped: waitid with WNOWAIT leaves it a zombie.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  // Reaps the child, so the zombie lasts exactly as long as the object.
  ~Zombie() { ::waitpid(pid, nullptr, 0); }
};

// The elements of a braced list are evaluated from left to right, so `name` is used for the recipe
// path before the last element moves it away.
RouteFiles route_in(const TempDir& dir, std::string name = "r") {
  return RouteFiles{dir / (name + ".recipe.json"), dir.path(), std::move(name)};
}

TEST(RecipeStemTest, RecipePathsAndTheirRoutes) {
  struct Case {
    std::string path;
    std::string folder;
    std::string name;
  };
  // A trailing slash is ignored, a bare file name gets the folder ".", and a doubled slash inside
  // the path stays. The last case keeps the raw byte 0xE9 in the path, but the route's name, which
  // is text, shows U+FFFD.
  const std::vector<Case> cases = {
      {"routes/alps.recipe.json", "routes", "alps"},
      {"alps.recipe.json", ".", "alps"},
      {"routes/alps.recipe.json/", "routes", "alps"},
      {"/alps.recipe.json", "/", "alps"},
      {"a//b/x.y.recipe.json", "a//b", "x.y"},
      {"routes/caf\xE9.recipe.json", "routes", "caf\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto route = recipe_stem(c.path);
    ASSERT_TRUE(route.has_value()) << route.error();
    EXPECT_EQ(*route, (RouteFiles{c.path, c.folder, c.name}));
  }
  // The suffix is matched by case, and what is left without it must be a usable name.
  // "..recipe.json" leaves "." and "...recipe.json" leaves "..", which are both refused like an
  // empty name.
  for (const std::string_view refused :
       {"routes/alps.recipe.JSON", "routes/alps.json", "/", "", "a/..", "routes/.recipe.json", "routes/..recipe.json",
        "routes/...recipe.json", "recipe.json", "routes/alps.recipe.json/.."}) {
    SCOPED_TRACE(refused);
    auto route = recipe_stem(std::string(refused));
    ASSERT_FALSE(route.has_value());
    EXPECT_EQ(route.error(), "\"" + std::string(refused) + "\" is not a recipe: a recipe file's name ends in .recipe.json");
  }
  EXPECT_EQ(recipe_stem("r/caf\xE9.json").error(),
            "\"r/caf\xEF\xBF\xBD.json\" is not a recipe: a recipe file's name ends in .recipe.json");
}

TEST(RecipeStemTest, SideFilesBesideTheRecipe) {
  // Every side file swaps the `.recipe.json` ending for its own, so all of them share the recipe's
  // folder and stem.
  const RouteFiles route = *recipe_stem("routes/alps.recipe.json");
  EXPECT_EQ(bake_state_path(route), "routes/alps.bake.json");
  EXPECT_EQ(bake_lock_path(route), "routes/alps.bake.lock");
  EXPECT_EQ(hashing_record_path(route), "routes/alps.hashing.json");
  EXPECT_EQ(light_report_path(route), "routes/alps.light.json");
  EXPECT_EQ(ride_profile_path(route), "routes/alps.ride.json");
  EXPECT_EQ(review_marker_path(route), "routes/alps.review");
  EXPECT_EQ(route_side_files(route),
            (std::array<fs::path, 3>{"routes/alps.camera.json", "routes/alps.light.json", "routes/alps.ride.json"}));
}

TEST(BakeLockTest, TheLockNamesALiveProcessOrNothing) {
  TempDir dir;
  const RouteFiles route = route_in(dir);
  const fs::path lock = bake_lock_path(route);
  EXPECT_EQ(read_bake_lock(route), std::nullopt);  // no file

  // The test's own process is certain to be alive, so only the lock's text decides each case.
  const auto own = static_cast<std::uint32_t>(::getpid());
  struct Case {
    std::string text;
    bool lock;
  };
  // White space around the number and a single plus sign are accepted; a minus sign, a second
  // plus, or anything else beside the digits is not. 4294967296 is 2 to the power 32, one more
  // than a 32-bit id can hold.
  const std::vector<Case> cases = {
      {own_id(), true},          {" " + own_id() + "\n", true}, {"+" + own_id(), true},
      {"\t" + own_id() + " \r\n", true},
      {"-1", false},             {own_id() + "a", false},       {"12a", false},
      {"4294967296", false},     {"", false},                   {"  \n", false},
      {"++" + own_id(), false},  {own_id() + " 1", false},      {"\xFF" + own_id(), false},
      {own_id() + "\xFF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    dir.write("r.bake.lock", c.text);
    EXPECT_EQ(read_bake_lock(route), c.lock ? std::optional(own) : std::nullopt);
  }
  fs::remove(lock);
  // A folder in the lock's place cannot be read as a file and counts as no lock, not as an error.
  fs::create_directory(lock);  // unreadable
  EXPECT_EQ(read_bake_lock(route), std::nullopt);
}

TEST(BakeLockTest, LiveDeadAndZombieHoldersAsPsSeesThem) {
  TempDir dir;
  const RouteFiles route = route_in(dir);
  {
    // The same id is asked about before and after the kill, so only the process's state can change
    // the answer.
    auto child = sleeper();
    const auto id = static_cast<std::uint32_t>(child.id());
    dir.write("r.bake.lock", std::to_string(id));
    EXPECT_TRUE(process_is_alive(id));
    EXPECT_EQ(read_bake_lock(route), id);
    child.kill_and_reap();
    EXPECT_FALSE(process_is_alive(id));
    EXPECT_EQ(read_bake_lock(route), std::nullopt);
  }
  {
    // A zombie still has an entry in the process table, so the mere existence of its id is not
    // enough: the check must count it as dead.
    Zombie zombie;
    ASSERT_GT(zombie.pid, 0);
    dir.write("r.bake.lock", std::to_string(zombie.pid));
    EXPECT_FALSE(process_is_alive(static_cast<std::uint32_t>(zombie.pid)));
    EXPECT_EQ(read_bake_lock(route), std::nullopt);
  }
  // The two ends of the 32-bit range. Neither may pass for a running process.
  EXPECT_FALSE(process_is_alive(0));
  EXPECT_FALSE(process_is_alive(4294967295u));

  // Without ps every lock is stale.
  dir.write("r.bake.lock", own_id());
  // With PATH pointing at an empty folder `ps` cannot be found. Even the test's own live process
  // then counts as dead, and its lock as stale.
  TempDir empty;
  kestrun::testing::ScopedEnv path("PATH", empty.path().string());
  EXPECT_FALSE(process_is_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_EQ(read_bake_lock(route), std::nullopt);
}

TEST(BakeLockTest, TakingTheLock) {
  TempDir dir;
  const RouteFiles route = route_in(dir);
  const fs::path lock = bake_lock_path(route);

  // Fresh: exactly the decimal id.
  auto taken = take_bake_lock(route);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_TRUE(taken->taken());
  EXPECT_EQ(route_files_contents(lock), own_id());

  // A live other holder: answered, its file untouched byte for byte.
  auto other = sleeper();
  // The space and the newline are there on purpose: a lock that was parsed and written again would
  // lose them, and the comparison below would show it.
  const std::string held = " " + std::to_string(other.id()) + "\n";
  dir.write("r.bake.lock", held);
  taken = take_bake_lock(route);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  EXPECT_EQ(taken->held_by, static_cast<std::uint32_t>(other.id()));
  EXPECT_EQ(route_files_contents(lock), held);

  // Stale holders and our own id are replaced.
  Zombie zombie;
  // The holders are a reaped process, a zombie, three texts that hold no id, and the test's own id
  // in another spelling. Each must end up as the plain decimal id.
  for (const std::string& stale :
       {std::to_string(dead_id()), std::to_string(zombie.pid), std::string("12a"), std::string(""),
        std::string("\xFF\xFE"), "+" + own_id() + "\n"}) {
    SCOPED_TRACE(stale);
    dir.write("r.bake.lock", stale);
    taken = take_bake_lock(route);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    EXPECT_TRUE(taken->taken());
    EXPECT_EQ(route_files_contents(lock), own_id());
  }
  // The lock is the only entry left in the folder, so taking it leaves no helper files behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  release_bake_lock(route);
  EXPECT_FALSE(fs::exists(lock));
  release_bake_lock(route);  // nothing there: ignored

  // A folder in the lock's place, and a route folder that is not there.
  fs::create_directory(lock);
  // A failure to write is an error, unlike a live holder, which is a normal answer in `held_by`.
  EXPECT_EQ(take_bake_lock(route).error(), "writing " + lock.string() + ": Is a directory (os error 21)");
  const RouteFiles missing{dir / "gone/r.recipe.json", dir / "gone", "r"};
  EXPECT_EQ(take_bake_lock(missing).error(),
            "writing " + (dir / "gone/r.bake.lock").string() + ": No such file or directory (os error 2)");
}

// Eight processes take one route's lock at once; each reports whether it
// won and holds on until all have answered, so no winner goes stale.
int takers_that_won(const RouteFiles& route) {
  // Three pipes steer the children: `gate` starts them, `answers` brings back one letter from
  // each, and `release` lets them end. Gate and release carry no data. Closing the write end wakes
  // every reader with end of file, which is why each child first closes its own inherited copies.
  int gate[2];
  int answers[2];
  int release[2];
  if (::pipe(gate) != 0 || ::pipe(answers) != 0 || ::pipe(release) != 0) return -1;
  std::vector<pid_t> takers;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      ::close(release[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // all start together
      auto taken = take_bake_lock(route);
      // The letters stand for an error, a win and a loss to another holder.
      const char answer = !taken ? 'e' : taken->taken() ? 'w' : 'l';
      (void)::write(answers[1], &answer, 1);
      (void)::read(release[0], &c, 1);
      ::_exit(0);
    }
    // Reached only in the parent, as each child ends in `_exit`.
    takers.push_back(pid);
  }
  ::close(gate[0]);
  ::close(answers[1]);
  ::close(release[0]);
  ::close(gate[1]);
  int won = 0;
  int answered = 0;
  char answer;
  while (answered < 8 && ::read(answers[0], &answer, 1) == 1) {
    ++answered;
    if (answer == 'w') ++won;
    // One error must spoil the whole round. From 100 the count can only grow with later wins, so
    // it can never come out as the expected 1.
    if (answer == 'e') won = 100;
  }
  ::close(release[1]);
  ::close(answers[0]);
  // All children are reaped before the next round, so no zombies pile up over the 50 rounds.
  for (const pid_t pid : takers) ::waitpid(pid, nullptr, 0);
  // Fewer than eight answers gives -1, which the caller cannot mistake for a single winner.
  return answered == 8 ? won : -1;
}

// Returns void because ASSERT_EQ requires it. The race is repeated 50 times, since a fault in the
// locking would show only in some orderings of the processes.
void race(bool dead_holder) {
  TempDir dir;
  const RouteFiles route = route_in(dir);
  for (int round = 0; round < 50; ++round) {
    // Clears the last winner's lock, so each round starts either with no lock or with one naming a
    // process that has just been reaped.
    fs::remove(bake_lock_path(route));
    if (dead_holder) dir.write("r.bake.lock", std::to_string(dead_id()));
    ASSERT_EQ(takers_that_won(route), 1) << "round " << round;
  }
}

TEST(BakeLockTest, OneTakerWinsARaceForAFreshRoute) { race(false); }
TEST(BakeLockTest, OneTakerWinsARaceForADeadHoldersLock) { race(true); }

class AtomicWriteTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // With no failure set it does the real file work and counts the calls. Each test gets a new
  // fixture, so the counts start at zero.
  wire::FaultyFileOps ops_;
};

TEST_F(AtomicWriteTest, TemporaryNamesAndAFailedRename) {
  struct Case {
    std::string target;
    std::string temporary;
  };
  // The last extension gives way to `.json.writing`. A target without an extension, such as `r`,
  // simply gains it.
  const std::vector<Case> cases = {
      {"r.bake.json", "r.bake.json.writing"},
      {"r.hashing.json", "r.hashing.json.writing"},
      {"r", "r.json.writing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const fs::path target = dir_.write(c.target, "old");
    wire::FaultyFileOps ops;
    // The failing rename stops the write halfway, which leaves the temporary file in place for its
    // name and content to be checked.
    ops.fail = Call::Rename;
    auto written = write_json_atomically(target, "{\"new\": true}", ops);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), "replacing " + target.string() + ": Input/output error (os error 5)");
    EXPECT_EQ(route_files_contents(dir_ / c.temporary), "{\"new\": true}");
    EXPECT_EQ(route_files_contents(target), "old");
    EXPECT_EQ(ops.fsync_calls, 1);  // flushed before the rename
    // The temporary file is not removed after a failed rename, and the old target stays whole.
    EXPECT_EQ(ops.unlink_calls, 0);
  }
}

TEST_F(AtomicWriteTest, WritesAndAFolderAtTheTemporaryPath) {
  const fs::path target = dir_ / "r.bake.json";
  ASSERT_TRUE(write_json_atomically(target, "first").has_value());
  ASSERT_TRUE(write_json_atomically(target, "second", ops_).has_value());
  EXPECT_EQ(route_files_contents(target), "second");
  // Only the second write went through `ops_`, so one flush is expected and not two.
  EXPECT_EQ(ops_.fsync_calls, 1);
  EXPECT_FALSE(fs::exists(dir_ / "r.bake.json.writing"));

  // The temporary file cannot be opened for writing, so the failure comes before the target is
  // touched and "second" remains.
  fs::create_directory(dir_ / "r.bake.json.writing");
  auto written = write_json_atomically(target, "third");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "writing " + (dir_ / "r.bake.json.writing").string() + ": Is a directory (os error 21)");
  EXPECT_EQ(route_files_contents(target), "second");
}

TEST_F(AtomicWriteTest, TheUnitStoreMakesItsFolders) {
  const UnitStore store(dir_ / "store");
  EXPECT_EQ(store.path("records/k.json"), dir_ / "store/records/k.json");
  ASSERT_TRUE(store.write("records/k.json", "{}").has_value());
  EXPECT_EQ(route_files_contents(dir_ / "store/records/k.json"), "{}");
  // One entry means that the temporary file was renamed into place and not left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "store/records"), fs::directory_iterator()), 1);
  ASSERT_TRUE(store.write("records/k.json", "{\"again\": 1}").has_value());  // folder there already
  EXPECT_EQ(route_files_contents(dir_ / "store/records/k.json"), "{\"again\": 1}");

  // The temporary name, seen where a failed rename leaves it.
  ops_.fail = Call::Rename;
  const UnitStore faulty(dir_ / "store", ops_);
  auto failed = faulty.write("units/k.json", "manifest");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "replacing " + (dir_ / "store/units/k.json").string() + ": Input/output error (os error 5)");
  // The store's temporary names carry the process id, unlike those of write_json_atomically, so
  // two processes writing the same unit do not share a temporary file.
  EXPECT_EQ(route_files_contents(dir_ / ("store/units/k.writing-" + own_id())), "manifest");

  // Two different obstacles give two errors: a file at the very path of the folder is "File
  // exists", while a file higher up in the path, as below, is "Not a directory".
  dir_.write("blocked/records", "a file in the folder's place");
  const UnitStore blocked(dir_ / "blocked");
  EXPECT_EQ(blocked.write("records/k.json", "{}").error(),
            "making " + (dir_ / "blocked/records").string() + ": File exists (os error 17)");
  dir_.write("deeper", "a file above");
  EXPECT_EQ(UnitStore(dir_ / "deeper").write("records/k.json", "{}").error(),
            "making " + (dir_ / "deeper/records").string() + ": Not a directory (os error 20)");
}

TEST(HashingRecordTest, WrittenPrettyOrNotAtAll) {
  const HashingRecord record{{"/v/GX010123.MP4", "/v/GX020123.MP4"}};
  EXPECT_EQ(record.to_json(),
            "{\n  \"parts\": [\n    \"/v/GX010123.MP4\",\n    \"/v/GX020123.MP4\"\n  ]\n}");
  EXPECT_EQ(HashingRecord{}.to_json(), "{\n  \"parts\": []\n}");
  EXPECT_EQ((HashingRecord{{"/v/a \"b\"\\c.MP4"}}.to_json()), "{\n  \"parts\": [\n    \"/v/a \\\"b\\\"\\\\c.MP4\"\n  ]\n}");

  TempDir dir;
  const RouteFiles route = route_in(dir);
  ASSERT_TRUE(write_hashing_record(route, record).has_value());
  EXPECT_EQ(route_files_contents(dir / "r.hashing.json"), *record.to_json());

  // One path that is not UTF-8 refuses the whole record, even though the other is fine. The text
  // is made before any file is opened, so the earlier record stays and no temporary file appears.
  const HashingRecord broken{{"/v/ok.MP4", "/v/caf\xE9.MP4"}};
  EXPECT_EQ(broken.to_json().error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(write_hashing_record(route, broken).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(route_files_contents(dir / "r.hashing.json"), *record.to_json());
  EXPECT_FALSE(fs::exists(dir / "r.hashing.json.writing"));
}

TEST(BakeStateBesideRecipeTest, NoneTheStateOrTheRefusal) {
  TempDir dir;
  const RouteFiles route = route_in(dir);
  // There are two layers: the outer result holds a refusal, and the optional inside it is empty
  // when the recipe has no bake state. The star opens the outer one only.
  EXPECT_EQ(*read_bake_state_beside_recipe(route), std::nullopt);

  const auto state = footage::BakeState::create({"ab"}, "k", footage::BakeSettings::default_settings(), 3600,
                                                {20, 100, 50, 50, 400, 10, 5}, nullptr, 7);
  dir.write("r.bake.json", state.to_json());
  EXPECT_EQ(*read_bake_state_beside_recipe(route), std::optional(state));

  std::string other = state.to_json();
  // The 13 characters replaced are `"version": 11`, so the state differs from the valid one in its
  // format version alone.
  other.replace(other.find("\"version\": 11"), 13, "\"version\": 12");
  dir.write("r.bake.json", other);
  EXPECT_EQ(read_bake_state_beside_recipe(route).error(),
            "The bake state beside the recipe: format version 12 is not the one this build reads (11)");
  dir.write("r.bake.json", "{");
  // Only the prefix is compared, because the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(read_bake_state_beside_recipe(route).error().starts_with("The bake state beside the recipe: "));

  dir.write("r.bake.json", "\xFF");  // unreadable as text: no state
  EXPECT_EQ(*read_bake_state_beside_recipe(route), std::nullopt);
}

}  // namespace
}  // namespace kestrun::footage_bake
