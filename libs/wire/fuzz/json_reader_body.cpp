/*
 * Runs one input through the JSON reader by every route, from text, from a parsed Value and from
 * buffered content, and answers whether the results agree. The record types are small models that
 * together use defaults, words, tagged and untagged unions, flattened members and strict records.
 * The input is parsed once as a Value; the general rules then read it as a Probe, and the footage
 * rules as a Holder. A failed read is acceptable as long as its error has the right form, so false
 * means that the reader or writer broke a rule, not that the input was bad JSON.
 */
#include "json_reader_body.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/text.hpp"
#include "kestrun/wire/unions.hpp"
#include "kestrun/wire/write.hpp"

namespace kestrun::wire::fuzzing {
namespace {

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
// The inherited constructors let a Leaf or an Empty turn into a Tagged directly. The tag words
// below stand in the order of the alternatives.
struct Tagged : std::variant<Leaf, Empty> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("Tagged", "t", "leaf", "empty");
};

struct Loose : std::variant<Leaf, std::vector<double>, std::string> {
  using variant::variant;
  static constexpr auto json = wire::untagged("Loose");
};

// Keys that Probe does not declare are collected first; tagged then takes its own from them, and
// extra keeps what is left. In {"t":"leaf","n":3,"z":1} the leaf gets n and extra gets z. Since
// tagged is not optional, its failure fails the whole read. A record with flattened members has no
// array form.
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

// Under the footage documents' rules: a strict record, a union that also
// comes as a list, and a lenient holder whose unknown keys are skipped.
enum class Side { left, right };
constexpr auto json_words(Side) { return wire::words("Side", "left", "right"); }

// Strictness holds inside the lenient Holder too: a span {"from_s":1,"z":2} fails on z, and one
// without from_s fails as missing a field.
struct Span {
  double from_s = 0;
  std::array<double, 2> xy{};
  Side side = Side::left;
  static constexpr auto json = wire::record("Span",                                        //
                                            wire::field("from_s", &Span::from_s),          //
                                            wire::field("xy", &Span::xy, wire::defaulted),  //
                                            wire::field("side", &Span::side, wire::defaulted))
                                   .deny_unknown();
};

struct Boxed {
  std::uint32_t w = 0;
  std::vector<Span> spans;
  // The "::" in the name makes messages say "struct variant Shape::Boxed" instead of "struct".
  static constexpr auto json = wire::record("Shape::Boxed",                                     //
                                            wire::field("w", &Boxed::w),                        //
                                            wire::field("spans", &Boxed::spans, wire::defaulted));
};
// Within this namespace the name hides the Mark enumeration of kestrun::wire. The tables are
// unaffected, as they use the constants, such as wire::defaulted.
struct Mark {};
struct Shape : std::variant<Boxed, Mark> {
  using variant::variant;
  static constexpr auto json = wire::internally_tagged("Shape", "kind", "boxed", "mark");
};

struct Holder {
  std::optional<Shape> shape;
  std::uint16_t n = 0;
  std::optional<Span> span;
  static constexpr auto json = wire::record("Holder",                                           //
                                            wire::field("shape", &Holder::shape, wire::omit_absent),
                                            wire::field("n", &Holder::n, wire::defaulted),      //
                                            wire::field("span", &Holder::span, wire::omit_absent));
};

bool positioned(const Error& e) { return !e.message().empty() && e.position().has_value(); }
// Errors from a tree must carry no position, because a Value no longer knows where in the text it
// came from.
bool unpositioned(const Error& e) { return !e.message().empty() && !e.position().has_value(); }

bool general_rules(std::string_view text, const expected<Value, Error>& value) {
  if (value) {
    // In each layout the written text must parse to an equal value, and writing that value again
    // must give identical text.
    for (auto layout : {Layout::compact, Layout::file}) {
      std::string written = to_json_text(*value, layout);
      auto again = parse_value(written);
      if (!again || !(*again == *value)) return false;
      if (to_json_text(*again, layout) != written) return false;
    }
    auto tree = from_value<Probe>(*value);
    if (!tree && !unpositioned(tree.error())) return false;
  } else if (!positioned(value.error())) {
    return false;
  }

  // Only asks that the written record reads again. The result is not compared with the tree's,
  // since a repeated key can fail here while a tree has kept its last value.
  auto from_text = from_json_text<Probe>(text);
  if (from_text) {
    if (!from_json_text<Probe>(to_json_text(*from_text))) return false;
  } else if (!positioned(from_text.error())) {
    return false;
  }
  // Can fail while buffering the text or later while reading the tree, so a position may or may
  // not be there and only the message is checked.
  auto buffered = from_buffered<Probe>(text);
  return buffered || !buffered.error().message().empty();
}

bool footage_rules(std::string_view text, const expected<Value, Error>& value) {
  constexpr auto footage = Profile::footage;
  auto from_text = from_json_text<Holder>(text, footage);
  if (from_text) {
    // What reads writes back and reads again to the same text, on both routes.
    std::string written = to_json_text(*from_text);
    auto again = from_json_text<Holder>(written, footage);
    if (!again || to_json_text(*again) != written) return false;
    auto tree = parse_value(written);
    if (!tree) return false;
    auto from_tree = from_value<Holder>(*tree, footage);
    // Holder has no equality operator, so records are compared through their written text.
    if (!from_tree || to_json_text(*from_tree) != written) return false;
  } else if (!positioned(from_text.error())) {
    return false;
  }
  if (value) {
    // With {"n":1,"n":2} the tree reads n as 2 while the text route fails on the duplicate, so the
    // two are compared only when both succeed.
    auto tree = from_value<Holder>(*value, footage);
    if (tree) {
      // The text holds no key twice where the record looks (a tree would
      // keep the last), so the text route reads it alike or not at all.
      if (from_text && to_json_text(*from_text) != to_json_text(*tree)) return false;
    } else if (!unpositioned(tree.error())) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool json_reader_body(std::span<const std::uint8_t> data) {
  // A view of the caller's bytes without a copy. They may hold zeros or invalid UTF-8, so the
  // length comes from the span and not from a terminator.
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  auto value = parse_value(text);
  return general_rules(text, value) && footage_rules(text, value);
}

}  // namespace kestrun::wire::fuzzing
