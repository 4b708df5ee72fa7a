// Feeds arbitrary bytes to the JSON reader on all three read paths. What
// reads must write and read back to the same value; what fails must fail
// with a positioned message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/write.hpp"

namespace {

namespace wire = kestrun::wire;

enum class Word { a, b, other };
constexpr auto json_words(Word) { return wire::words("Word", "a", "b", wire::catch_all("other")); }

struct Leaf {
  std::uint8_t n = 0;
  std::optional<std::string> s;
  static constexpr auto json = wire::record("Leaf",                                        //
                                            wire::field("n", &Leaf::n, wire::defaulted),   //
                                            wire::field("s", &Leaf::s));
};

struct Empty {};
struct Tagged : std::variant<Leaf, Empty> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("Tagged", "t", "leaf", "empty");
};

struct Loose : std::variant<Leaf, std::vector<double>, std::string> {
  using variant::variant;
  static constexpr auto json = wire::untagged("Loose");
};

struct Probe {
  std::vector<Leaf> leaves;
  std::map<std::string, wire::Value> extra;
  Tagged tagged;
  std::optional<Loose> loose;
  Word word = Word::a;
  std::tuple<std::int64_t, double> pair;
  static constexpr auto json = wire::record("Probe",                                            //
                                            wire::field("leaves", &Probe::leaves, wire::defaulted),
                                            wire::flatten(&Probe::tagged),                      //
                                            wire::field("loose", &Probe::loose),                //
                                            wire::field("word", &Probe::word, wire::defaulted),  //
                                            wire::field("pair", &Probe::pair, wire::defaulted),  //
                                            wire::rest(&Probe::extra));
};

[[noreturn]] void fault() { std::abort(); }

void check_error(const wire::Error& e, bool positioned) {
  if (e.message().empty()) fault();
  if (positioned && !e.position()) fault();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto value = wire::parse_value(text);
  if (value) {
    for (auto layout : {wire::Layout::compact, wire::Layout::file}) {
      std::string written = wire::to_json_text(*value, layout);
      auto again = wire::parse_value(written);
      if (!again || !(*again == *value)) fault();
      if (wire::to_json_text(*again, layout) != written) fault();
    }
    auto from_value = wire::from_value<Probe>(*value);
    if (!from_value) check_error(from_value.error(), false);
  } else {
    check_error(value.error(), true);
  }

  auto from_text = wire::from_json_text<Probe>(text);
  if (from_text) {
    auto back = wire::from_json_text<Probe>(wire::to_json_text(*from_text));
    if (!back) fault();
  } else {
    check_error(from_text.error(), true);
  }
  auto buffered = wire::from_buffered<Probe>(text);
  if (!buffered) check_error(buffered.error(), false);
  return 0;
}
