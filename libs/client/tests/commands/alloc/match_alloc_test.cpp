// Matching a command name allocates nothing: this program replaces the
// global operator new with one that counts, on the calling thread only,
// while a test asks it to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kestrun/client/commands/dispatch.hpp"

namespace {
thread_local bool counting = false;
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
  if (counting) ++allocations;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace kestrun::client {
namespace {

// Allocations made by `work` on this thread.
template <class F>
std::size_t allocations_of(F work) {
  allocations = 0;
  counting = true;
  work();
  counting = false;
  return allocations;
}

TEST(MatchAllocations, TheCounterSeesAnAllocation) {
  // A direct call, which the compiler may not leave out as it may a new-expression.
  EXPECT_EQ(allocations_of([] { ::operator delete(::operator new(16)); }), 1u);
}

TEST(MatchAllocations, MatchingAnyNameAllocatesNothing) {
  std::vector<std::string> names;
  for (auto name : command_names()) {
    std::string upper(name);
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
    names.emplace_back(name);
    names.push_back(upper);
    names.push_back(std::string(name) + " ");
  }
  names.insert(names.end(), {"", "abcd", std::string(21, 'a'), std::string(26, 'a'), "machine-signals"});
  std::size_t found = 0;
  EXPECT_EQ(allocations_of([&] {
              for (const auto& name : names) found += match_command(name).has_value() ? 1 : 0;
            }),
            0u);
  EXPECT_EQ(found, COMMAND_COUNT);
}

TEST(MatchAllocations, AnUnknownCallIsRefusedWithoutAllocating) {
  webshell::AppHandle app;
  webshell::Call call{"machine_signals ", wire::Value::object(), "main",
                      webshell::Reply("machine_signals ", [](webshell::Answer) {})};
  bool taken = true;
  EXPECT_EQ(allocations_of([&] { taken = dispatch_command(app, call); }), 0u);
  EXPECT_FALSE(taken);
}

}  // namespace
}  // namespace kestrun::client
