// Word lists and unions. A word list is an enum whose enumerators 0..N-1
// take the listed words, found through `json_words`:
//
//   enum class Sport { cycling, running };
//   constexpr auto json_words(Sport) { return wire::words("Sport", "cycling", "running"); }
//
// A union derives from std::variant, its alternatives taking the words in
// order; an alternative is a record, or an empty struct for a variant
// without data:
//
//   struct Status : std::variant<Idle, Uploading> {
//     using variant::variant;
//     static constexpr auto json = wire::internally_tagged("Status", "state", "idle", "uploading");
//   };
//
// Forms: internally_tagged (the tag key among the variant's keys),
// externally_tagged ("word" or {"word": data}) and untagged (tried in
// order). wire::catch_all("word") marks the variant every unknown word
// reads as.
#pragma once

#include <array>
#include <map>
#include <cassert>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kestrun/wire/record.hpp"

namespace kestrun::wire {

struct CatchAll {
  std::string_view word;
};
constexpr CatchAll catch_all(std::string_view word) { return {word}; }

template <std::size_t N>
struct WordTable {
  using is_word_table = void;
  std::string_view name;
  std::array<std::string_view, N> words;
  int catch_all = -1;
};

enum class UnionForm { internally_tagged, externally_tagged, untagged };

template <UnionForm F, std::size_t N>
struct UnionTable {
  using is_union_table = void;
  static constexpr UnionForm form = F;
  std::string_view name;
  std::string_view tag;  // internally tagged only
  std::array<std::string_view, N> words;
  int catch_all = -1;
};

namespace detail {

constexpr std::string_view word_of(std::string_view w) { return w; }
constexpr std::string_view word_of(CatchAll c) { return c.word; }

template <class... W>
constexpr int catch_all_index() {
  int index = -1;
  int i = 0;
  ((std::is_same_v<W, CatchAll> ? (index = i, ++i) : ++i), ...);
  return index;
}

}  // namespace detail

template <class... W>
constexpr WordTable<sizeof...(W)> words(std::string_view name, W... w) {
  static_assert(detail::catch_all_index<W...>() >= -1);
  return {name, {detail::word_of(w)...}, detail::catch_all_index<W...>()};
}

template <class... W>
constexpr UnionTable<UnionForm::internally_tagged, sizeof...(W)> internally_tagged(
    std::string_view name, std::string_view tag_key, W... w) {
  return {name, tag_key, {detail::word_of(w)...}, detail::catch_all_index<W...>()};
}

template <class... W>
constexpr UnionTable<UnionForm::externally_tagged, sizeof...(W)> externally_tagged(
    std::string_view name, W... w) {
  return {name, {}, {detail::word_of(w)...}, detail::catch_all_index<W...>()};
}

constexpr UnionTable<UnionForm::untagged, 0> untagged(std::string_view name) {
  return {name, {}, {}, -1};
}

namespace detail {

// Messages of word and union reading.
int find_word(std::span<const std::string_view> words, std::string_view word) noexcept;
std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> words);
std::string variant_index_message(std::uint64_t index, std::size_t count);
std::string single_key_message();
std::string internally_tagged_expecting(std::string_view name);
std::string untagged_message(std::string_view name);

template <class E>
concept WordEnum = std::is_enum_v<E> && requires { typename decltype(json_words(E{}))::is_word_table; };

template <class T>
concept HasUnionTable =
    requires { typename std::remove_cvref_t<decltype(T::json)>::is_union_table; };

template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);

// An alternative without data: an empty struct without a record table.
template <class A>
concept UnitAlternative = std::is_empty_v<A> && !HasRecordTable<A> && std::is_default_constructible_v<A>;

// A word, or an object whose single key is the word: the form of word lists
// and externally tagged unions. `data(src, index, bare)` checks a bare word
// or reads the value under the key.
template <class Src, class Data>
bool read_external_form(Src& src, std::span<const std::string_view> words, int catch_all,
                        Data&& data) {
  auto lookup = [&](std::string_view word, int& index) {
    index = find_word(words, word);
    if (index < 0) {
      if (catch_all < 0) return src.fail_here(unknown_variant_message(word, words));
      index = catch_all;
    }
    return true;
  };
  switch (src.peek()) {
    case Tok::string: {
      std::string_view word;
      int index = -1;
      return src.take_string(word) && lookup(word, index) && data(src, index, true);
    }
    case Tok::object: {
      // A whole object is refused before its one value is read.
      if constexpr (!Src::is_text) {
        if (src.current().size() != 1) return src.fail(single_key_message());
      }
      typename Src::ObjectIter it;
      if (!src.begin_object(it)) return false;
      std::string_view key;
      bool more = false;
      int index = -1;
      bool ok = src.next_key(it, key, more);
      if constexpr (Src::is_text) {
        // The footage documents' text takes the one key and its value, then
        // the closing brace, and nothing else is a value there.
        if (src.profile == Profile::footage) {
          if (ok && !more) ok = src.syntax_error_at_next("expected value");
          ok = ok && lookup(key, index) && src.value_start(it) && data(src, index, false) &&
               src.object_must_end(it);
          return src.end_object(it, ok);
        }
      }
      if (ok && !more) ok = src.fail(single_key_message());
      ok = ok && lookup(key, index) && src.value_start(it) && data(src, index, false) &&
           src.object_has_more(it, more);
      if (ok && more) ok = src.fail_here(single_key_message());
      return src.end_object(it, ok);
    }
    case Tok::error: return false;
    default:
      if constexpr (Src::is_text) {
        return src.syntax_error_at_next("expected value");
      } else {
        return src.invalid_type("string or map");
      }
  }
}

// A variant without data given as {"word": value}: the value must be null
// (under the footage rules buffered content may hold {} there too).
template <class Src>
bool read_unit_value(Src& src) {
  switch (src.peek()) {
    case Tok::null: return src.take_null();
    case Tok::object:
      if constexpr (!Src::is_text) {
        if (src.profile == Profile::footage && src.buffered() && src.current().size() == 0) return true;
      }
      break;
    case Tok::error: return false;
    default: break;
  }
  return src.invalid_type("unit");
}

// "invalid length L, expected 0 elements in sequence": values after the tag
// of a variant that carries none.
std::string no_body_message(std::size_t length);

}  // namespace detail

template <detail::WordEnum E>
struct Codec<E> {
  static constexpr auto table = json_words(E{});

  template <class Src>
  static bool read(Src& src, E& out) {
    return detail::read_external_form(src, table.words, table.catch_all,
                                      [&](Src& s, int index, bool bare) {
                                        if (!bare && !detail::read_unit_value(s)) return false;
                                        out = static_cast<E>(index);
                                        return true;
                                      });
  }
  template <class Sink>
  static void write(Sink& sink, E v) {
    auto index = static_cast<std::size_t>(v);
    assert(index < table.words.size() && "enumerators count 0..N-1 in word order");
    sink.string(table.words[index]);
  }
};

template <detail::HasUnionTable U>
struct Codec<U> {
  using V = decltype(detail::variant_base(std::declval<const U&>()));
  using Table = std::remove_cvref_t<decltype(U::json)>;
  static constexpr const Table& table = U::json;
  static constexpr UnionForm form = Table::form;
  static constexpr std::size_t N = std::variant_size_v<V>;
  template <std::size_t I>
  using Alt = std::variant_alternative_t<I, V>;

  static_assert(form == UnionForm::untagged || table.words.size() == N,
                "a union lists one word per alternative");

  template <std::size_t I>
  static constexpr bool is_unit = detail::UnitAlternative<Alt<I>>;

  template <class Src>
  static bool read(Src& src, U& out) {
    if constexpr (form == UnionForm::internally_tagged) {
      return read_internal(src, out);
    } else if constexpr (form == UnionForm::externally_tagged) {
      return detail::read_external_form(src, table.words, table.catch_all,
                                        [&](Src& s, int index, bool bare) {
                                          return dispatch(index, [&](auto i) {
                                            return read_external_alt<decltype(i)::value>(s, out, bare);
                                          });
                                        });
    } else {
      return read_untagged(src, out);
    }
  }

  template <class Sink>
  static void write(Sink& sink, const U& u) {
    dispatch(static_cast<int>(u.index()), [&](auto i) {
      constexpr std::size_t I = decltype(i)::value;
      const auto& alt = std::get<I>(u);
      if constexpr (form == UnionForm::internally_tagged) {
        sink.begin_object();
        bool first = true;
        write_internal<I>(sink, alt, first);
        sink.end_object(false);
      } else if constexpr (form == UnionForm::externally_tagged) {
        if constexpr (is_unit<I>) {
          sink.string(table.words[I]);
        } else {
          sink.begin_object();
          sink.key(table.words[I], true);
          Codec<Alt<I>>::write(sink, alt);
          sink.end_object(false);
        }
      } else {
        if constexpr (is_unit<I>) {
          sink.null();
        } else {
          Codec<Alt<I>>::write(sink, alt);
        }
      }
      return true;
    });
  }

  // Flattened into a record: the tag and the variant's keys in its place.
  template <class Sink>
  static void write_flat(Sink& sink, const U& u, bool& first) {
    static_assert(form == UnionForm::internally_tagged,
                  "only an internally tagged union can be flattened");
    dispatch(static_cast<int>(u.index()), [&](auto i) {
      constexpr std::size_t I = decltype(i)::value;
      write_internal<I>(sink, std::get<I>(u), first);
      return true;
    });
  }

 private:
  // Calls f(integral_constant<I>) for the alternative at `index`.
  template <class F>
  static bool dispatch(int index, F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      bool result = false;
      (void)((index == static_cast<int>(I) ? (result = f(std::integral_constant<std::size_t, I>{}), true)
                                            : false) ||
             ...);
      return result;
    }(std::make_index_sequence<N>{});
  }

  template <std::size_t I, class Sink>
  static void write_internal(Sink& sink, const Alt<I>& alt, bool& first) {
    sink.key(table.tag, first);
    first = false;
    sink.string(table.words[I]);
    if constexpr (!is_unit<I>) {
      static_assert(HasRecordTable<Alt<I>>,
                    "an internally tagged variant carries a record or nothing");
      Codec<Alt<I>>::write_fields(sink, alt, first);
    }
  }

  // Whether the body of alternative I would pass over `key`: a variant
  // without body ignores every key, a lenient record those it does not
  // declare.
  template <std::size_t I>
  static bool body_skips(std::string_view key) {
    if constexpr (is_unit<I>) {
      return true;
    } else if constexpr (HasRecordTable<Alt<I>>) {
      using Ops = detail::RecordOps<Alt<I>>;
      if constexpr (Ops::strict || Ops::has_flatten) {
        return false;
      } else {
        return Ops::find_key(key) < 0;
      }
    } else {
      return false;
    }
  }
  static bool no_body_takes(std::string_view key) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return (body_skips<I>(key) && ...);
    }(std::make_index_sequence<N>{});
  }

  // Reads the alternative I from the current value.
  template <std::size_t I, class Src>
  static bool read_alt(Src& src, U& out) {
    if constexpr (is_unit<I>) {
      out.template emplace<I>();
      return true;
    } else {
      Alt<I> v{};
      if (!Codec<Alt<I>>::read(src, v)) return false;
      out.template emplace<I>(std::move(v));
      return true;
    }
  }

  template <std::size_t I, class Src>
  static bool read_external_alt(Src& src, U& out, bool bare) {
    if constexpr (is_unit<I>) {
      if (!bare && !detail::read_unit_value(src)) return false;
      out.template emplace<I>();
      return true;
    } else {
      if (bare) return src.fail_here(detail::invalid_type_message("unit variant", variant_kind<I>()));
      return read_alt<I>(src, out);
    }
  }

  template <std::size_t I>
  static constexpr std::string_view variant_kind() {
    using A = Alt<I>;
    if constexpr (HasRecordTable<A>) {
      return A::json.name.find("::") != std::string_view::npos ? "struct variant" : "newtype variant";
    } else if constexpr (requires { std::tuple_size<A>::value; }) {
      return "tuple variant";
    } else {
      return "newtype variant";
    }
  }

  // The tag's value: a word, or (where `positions`) the variant's position
  // counting from 0.
  template <class Src>
  static bool read_tag(Src& src, int& index, bool positions) {
    switch (src.peek()) {
      case detail::Tok::string: {
        std::string_view word;
        if (!src.take_string(word)) return false;
        index = detail::find_word(table.words, word);
        if (index >= 0) return true;
        if (table.catch_all < 0) return src.fail_here(detail::unknown_variant_message(word, table.words));
        index = table.catch_all;
        return true;
      }
      case detail::Tok::number: {
        detail::Number n;
        if (!src.take_number(n)) return false;
        if (n.kind != detail::Number::Kind::unsigned_integer || !positions) {
          return src.fail_here(detail::invalid_type_message(detail::found_number(n), "variant identifier"));
        }
        if (n.u < N) {
          index = static_cast<int>(n.u);
        } else if (table.catch_all >= 0) {
          index = table.catch_all;
        } else {
          return src.fail_here(detail::variant_index_message(n.u, N));
        }
        return true;
      }
      case detail::Tok::error: return false;
      default: return src.invalid_type("variant identifier");
    }
  }

  template <class Src>
  static bool read_variant(Src& src, int index, U& out) {
    return dispatch(index, [&](auto i) { return read_alt<decltype(i)::value>(src, out); });
  }

  template <class Src>
  static bool read_internal(Src& src, U& out) {
    const bool footage = src.profile == Profile::footage;
    switch (src.peek()) {
      case detail::Tok::object: break;
      case detail::Tok::array:
        if (footage) return read_list_form(src, out);
        return src.invalid_type(detail::internally_tagged_expecting(table.name));
      case detail::Tok::error: return false;
      default: return src.invalid_type(detail::internally_tagged_expecting(table.name));
    }
    // The footage documents name a variant by its position only among the
    // keys a record took in; everything else reads as before.
    bool positions = !footage;
    if constexpr (!Src::is_text) positions = positions || src.is_flattened(src.current());
    typename Src::ObjectIter it;
    if constexpr (Src::is_text) {
      // Buffer the members but the tag, which is read where it stands.
      if (!src.begin_object(it)) return false;
      Value::Object members;
      int index = -1;
      std::string_view key;
      bool more = false;
      bool ok = true;
      while ((ok = src.next_key(it, key, more)) && more) {
        if (key == table.tag) {
          if (index >= 0) {
            ok = src.fail(detail::duplicate_field_message(table.tag));
            break;
          }
          if (!(ok = src.value_start(it) && read_tag(src, index, positions))) break;
        } else if (footage && no_body_takes(key)) {
          // Passed over without counting its levels, as a lenient record
          // passes over a key it does not declare.
          if (!(ok = src.value_start(it) && src.skip_value())) break;
        } else {
          members.push_back(Member{std::string(key), Value()});
          if (!(ok = src.value_start(it) && src.take_value(members.back().value, true))) break;
        }
      }
      if (!src.end_object(it, ok)) return false;
      if (index < 0) return src.fail_here(detail::missing_field_message(table.tag));
      Value content = in_order_object(std::move(members));
      detail::TreeReader sub(content, true);
      sub.profile = src.profile;
      if (!read_variant(sub, index, out)) return body_fault(src, sub.message());
      return true;
    } else {
      const Value& object = src.current();
      if (!src.begin_object(it)) return false;
      int index = -1;
      std::string_view key;
      bool more = false;
      while (src.next_key(it, key, more) && more) {
        if (key != table.tag) continue;
        if (index >= 0) return src.fail(detail::duplicate_field_message(table.tag));
        src.mark_used(it);
        if (!src.value_start(it) || !read_tag(src, index, positions)) return false;
      }
      if (index < 0) return src.fail(detail::missing_field_message(table.tag));
      // The variant reads the other members as buffered content.
      src.set_current(object);
      bool was_buffered = src.buffered();
      src.set_buffered(true);
      src.exclude_key(&object, table.tag);
      bool ok = read_variant(src, index, out);
      src.exclude_key(nullptr, {});
      src.set_buffered(was_buffered);
      return ok;
    }
  }

  // A fault of the variant read from buffered members: under the footage
  // rules placed where the union's value ends (just read), else where the
  // enclosing value does.
  template <class Src>
  static bool body_fault(Src& src, std::string message) {
    if (src.profile == Profile::footage) return src.fail_here(std::move(message));
    return src.fail(std::move(message));
  }

  // The list form [tag, body...]: the body is the variant's record in its
  // list form, read as buffered content.
  template <class Src>
  static bool read_list_form(Src& src, U& out) {
    typename Src::ArrayIter it;
    if constexpr (Src::is_text) {
      if (!src.begin_array(it)) return false;
      bool more = false;
      int index = -1;
      bool ok = src.next_element(it, more);
      if (ok && more) {
        ok = read_tag(src, index, false);
        Value::Array body;
        while (ok && (ok = src.next_element(it, more)) && more) {
          body.emplace_back();
          ok = src.take_value(body.back(), true);
        }
        if (!src.end_array(it, ok)) return false;
        Value content(std::move(body));
        detail::TreeReader sub(content, true);
        sub.profile = src.profile;
        if (!read_list_body(sub, index, out)) return src.fail_here(sub.message());
        return true;
      }
      if (!src.end_array(it, ok)) return false;
      return src.fail_here(detail::missing_field_message(table.tag));
    } else {
      const Value& list = src.current();
      if (list.size() == 0) return src.fail(detail::missing_field_message(table.tag));
      int index = -1;
      src.set_current(list.as_array().front());
      if (!read_tag(src, index, false)) return false;
      src.set_current(list);
      bool was_buffered = src.buffered();
      src.set_buffered(true);
      src.start_at(&list, 1);
      bool ok = read_list_body(src, index, out);
      src.start_at(nullptr, 0);
      src.set_buffered(was_buffered);
      return ok;
    }
  }

  // The current value is the body's list, behind the tag.
  static bool read_list_body(detail::TreeReader& src, int index, U& out) {
    return dispatch(index, [&](auto i) {
      constexpr std::size_t I = decltype(i)::value;
      if constexpr (is_unit<I>) {
        typename detail::TreeReader::ArrayIter it;
        src.begin_array(it);
        if (it.size != 0) return src.fail(detail::no_body_message(it.size));
        out.template emplace<I>();
        return true;
      } else {
        return read_alt<I>(src, out);
      }
    });
  }

  template <class Src>
  static bool read_untagged(Src& src, U& out) {
    if constexpr (Src::is_text) {
      Value content;
      if (!src.take_value(content, true)) return false;
      detail::TreeReader sub(content, true);
      sub.profile = src.profile;
      if (try_alternatives(sub, content, out)) return true;
    } else {
      const Value& here = src.current();
      bool was_buffered = src.buffered();
      src.set_buffered(true);
      bool ok = try_alternatives(src, here, out);
      src.set_buffered(was_buffered);
      src.clear_error();
      if (ok) return true;
    }
    return src.fail(detail::untagged_message(table.name));
  }

  static bool try_alternatives(detail::TreeReader& reader, const Value& content, U& out) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto attempt = [&](auto i) {
        constexpr std::size_t A = decltype(i)::value;
        reader.set_current(content);
        reader.clear_error();
        if constexpr (is_unit<A>) {
          if (reader.peek() != detail::Tok::null) return false;
          out.template emplace<A>();
          return true;
        } else {
          return read_alt<A>(reader, out);
        }
      };
      return (attempt(std::integral_constant<std::size_t, I>{}) || ...);
    }(std::make_index_sequence<N>{});
  }
};

// A map whose keys are the words of a list: each key read as the word it
// is, the entries held in word order.
template <detail::WordEnum E>
struct MapKey<E> {
  static constexpr auto table = json_words(E{});
  template <class Src>
  static bool read(Src& src, std::string_view key, E& out) {
    int index = detail::find_word(table.words, key);
    if (index < 0 && table.catch_all < 0) return src.fail_here(detail::unknown_variant_message(key, table.words));
    out = static_cast<E>(index < 0 ? table.catch_all : index);
    return true;
  }
  template <class Sink>
  static void write(Sink& sink, E key, bool first) {
    sink.key(table.words[static_cast<std::size_t>(key)], first);
  }
};

}  // namespace kestrun::wire
