// Internally tagged unions of the directory that may also arrive as an
// array: the word first, then the variant's values in its table order.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "kestrun/wire/record.hpp"
#include "kestrun/wire/unions.hpp"

namespace kestrun::client::detail {

// Reads and writes a union whose generic codec is that of `Tagged` (the
// object form), adding the array form. With `text_tag_only` a tag that is
// not text counts as missing instead of naming a variant by its position.
template <class Tagged, bool text_tag_only>
struct TaggedWithArray {
  using Table = std::remove_cvref_t<decltype(Tagged::json)>;
  static constexpr const Table& table = Tagged::json;
  using V = decltype(wire::detail::variant_base(std::declval<const Tagged&>()));
  static constexpr std::size_t N = std::variant_size_v<V>;

  template <class Src>
  static bool read(Src& src, Tagged& out) {
    if constexpr (Src::is_text) {
      // The array form, and the tag check, read a parsed value; their
      // messages then carry the value's end.
      switch (src.peek()) {
        case wire::detail::Tok::array: break;
        case wire::detail::Tok::object:
          if constexpr (!text_tag_only) return wire::Codec<Tagged>::read(src, out);
          break;
        case wire::detail::Tok::error: return false;
        default: return src.invalid_type(wire::detail::internally_tagged_expecting(table.name));
      }
      wire::Value content;
      if (!src.take_value(content, true)) return false;
      wire::detail::TreeReader sub(content, true);
      if (!read(sub, out)) return src.fail(sub.message());
      return true;
    } else {
      const wire::Value& here = src.current();
      if (here.is_array()) return read_array(src, here.as_array(), out);
      if constexpr (text_tag_only) {
        if (here.is_object()) {
          for (const auto& m : here.as_object()) {
            if (m.key == table.tag && !m.value.is_string()) {
              return src.fail(wire::detail::missing_field_message(table.tag));
            }
          }
        }
      }
      return wire::Codec<Tagged>::read(src, out);
    }
  }

  template <class Sink>
  static void write(Sink& sink, const Tagged& u) {
    wire::Codec<Tagged>::write(sink, u);
  }

 private:
  static bool read_array(wire::detail::TreeReader& src, const wire::Value::Array& items, Tagged& out) {
    if (items.empty()) return src.fail(wire::detail::missing_field_message(table.tag));
    int index = -1;
    if (!word_index(src, items.front(), index)) return false;
    // The values after the word, read as the variant's record in array form.
    wire::Value rest = wire::Value::array(wire::Value::Array(items.begin() + 1, items.end()));
    wire::detail::TreeReader sub(rest, false);
    bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool result = false;
      (void)((index == static_cast<int>(I) ? (result = read_alt<I>(sub, out), true) : false) || ...);
      return result;
    }(std::make_index_sequence<N>{});
    if (!ok) return src.fail(sub.message());
    return true;
  }

  static bool word_index(wire::detail::TreeReader& src, const wire::Value& word, int& index) {
    if (word.is_string()) {
      index = wire::detail::find_word(table.words, word.as_string());
      if (index >= 0) return true;
      if (table.catch_all < 0) {
        return src.fail(wire::detail::unknown_variant_message(word.as_string(), table.words));
      }
      index = table.catch_all;
      return true;
    }
    if constexpr (text_tag_only) {
      return src.fail(wire::detail::missing_field_message(table.tag));
    } else {
      if (word.kind() != wire::Value::Kind::unsigned_integer) {
        return src.fail(wire::detail::invalid_type_message(wire::detail::found_value(word), "variant identifier"));
      }
      if (word.as_u64() < N) {
        index = static_cast<int>(word.as_u64());
      } else if (table.catch_all >= 0) {
        index = table.catch_all;
      } else {
        return src.fail(wire::detail::variant_index_message(word.as_u64(), N));
      }
      return true;
    }
  }

  template <std::size_t I>
  static bool read_alt(wire::detail::TreeReader& sub, Tagged& out) {
    using A = std::variant_alternative_t<I, V>;
    if constexpr (wire::detail::UnitAlternative<A>) {
      // A variant without values passes over whatever follows its word.
      out.template emplace<I>();
      return true;
    } else {
      A v{};
      if (!wire::Codec<A>::read(sub, v)) return false;
      out.template emplace<I>(std::move(v));
      return true;
    }
  }
};

}  // namespace kestrun::client::detail
