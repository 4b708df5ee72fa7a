// What the command table's rows are made of: the parameter decoders (managed
// state, the application, the window, JSON arguments by key), the row
// runners that decode in order and call a body, and the helpers that turn a
// body's result into the page's answer.
#pragma once

#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kestrun/client/base/arguments.hpp"
#include "kestrun/client/commands/dispatch.hpp"
#include "kestrun/client/online/directory.hpp"
#include "kestrun/client/online/identity.hpp"
#include "kestrun/client/online/identity_commands.hpp"
#include "kestrun/client/online/leaderboards.hpp"
#include "kestrun/client/route_editor/editor.hpp"
#include "kestrun/runtime/runtime.hpp"
#include "kestrun/webshell/app.hpp"
#include "kestrun/webshell/call.hpp"
#include "kestrun/wire/record.hpp"

namespace kestrun::client::command_bodies {

using webshell::Answer;
using wire::Value;

// The seams the tests set, as they stand.
CommandSeams current_seams();

template <std::size_t N>
struct Key {
  char text[N]{};
  constexpr Key(const char (&from)[N]) { std::copy_n(from, N, text); }  // NOLINT: literals convert
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// What a row's parameters are decoded from.
struct Context {
  webshell::AppHandle app;
  webshell::Payload payload;
  std::string window;
  std::string_view name;
};

// Managed state by type, under the parameter's key.
template <class T, Key K>
struct State {
  using type = T*;
  static expected<T*, std::string> decode(const Context& c) {
    if (T* object = c.app.state().try_get<T>()) return object;
    return unexpected(state_not_managed_error(K.view(), c.name));
  }
};
// The same as a share, for a body whose work outlives the call.
template <class T, Key K>
struct SharedState {
  using type = std::shared_ptr<T>;
  static expected<std::shared_ptr<T>, std::string> decode(const Context& c) {
    if (auto object = c.app.state().share<T>()) return object;
    return unexpected(state_not_managed_error(K.view(), c.name));
  }
};
struct AppArg {
  using type = webshell::AppHandle;
  static expected<webshell::AppHandle, std::string> decode(const Context& c) { return c.app; }
};
struct WindowArg {
  using type = std::string;
  static expected<std::string, std::string> decode(const Context& c) {
    if (c.window.empty()) return unexpected("command " + std::string(c.name) + " was not called from a window");
    return c.window;
  }
};
// The calling window as a sign-in raises it afterwards.
struct RaisableWindow {
  using type = std::shared_ptr<ShellWindow>;
  static expected<std::shared_ptr<ShellWindow>, std::string> decode(const Context& c) {
    auto label = WindowArg::decode(c);
    if (!label) return unexpected(std::move(label.error()));
    return std::make_shared<ShellWindow>(c.app, std::move(*label));
  }
};
// The leaderboard's query, read by its own rules.
struct QueryArg {
  using type = LeaderboardQuery;
  static constexpr std::string_view json_key = "query";
  static expected<LeaderboardQuery, std::string> decode(const Context& c) {
    return leaderboard_query_argument(c.payload);
  }
};
template <class T, Key K>
struct Arg {
  using type = T;
  static constexpr std::string_view json_key = K.view();
  static expected<T, std::string> decode(const Context& c) { return json_argument<T>(c.name, c.payload, K.view()); }
};
template <class T, Key K>
struct Opt {
  using type = std::optional<T>;
  static constexpr std::string_view json_key = K.view();
  static expected<std::optional<T>, std::string> decode(const Context& c) {
    return optional_json_argument<T>(c.name, c.payload, K.view());
  }
};
// The picture's raw body; a JSON payload is refused.
struct RawPicture {
  using type = webshell::RawBody;
  static constexpr bool raw_body = true;
  static expected<webshell::RawBody, std::string> decode(const Context& c) {
    if (const auto* raw = std::get_if<webshell::RawBody>(&c.payload)) return *raw;
    return unexpected(std::string("map_picture_put takes the picture's bytes as a raw body"));
  }
};

template <class... Ps>
using Decoded = std::tuple<typename Ps::type...>;

// Decodes in declared order; the first failure stops the rest.
template <class... Ps>
expected<Decoded<Ps...>, std::string> decode_all(const Context& c) {
  Decoded<Ps...> out;
  std::optional<std::string> failure;
  auto one = [&]<std::size_t I, class P>() {
    if (failure) return;
    auto value = P::decode(c);
    if (!value) failure = std::move(value.error());
    else std::get<I>(out) = std::move(*value);
  };
  [&]<std::size_t... Is>(std::index_sequence<Is...>) {
    (one.template operator()<Is, Ps>(), ...);
  }(std::index_sequence_for<Ps...>{});
  if (failure) return unexpected(std::move(*failure));
  return out;
}

inline Answer failure(std::string text) { return Answer::of_error(Value(std::move(text))); }

// ---------------------------------------------------------------- rows

// The JSON keys a row's parameters read, in their order; managed state,
// the application and the window read none.
template <class P>
constexpr std::string_view json_key_of() {
  if constexpr (requires { P::json_key; }) {
    return P::json_key;
  } else {
    return {};
  }
}
template <class P>
constexpr bool reads_raw_body = requires { P::raw_body; };

template <class... Ps>
struct KeysOf {
  static constexpr std::size_t count = (std::size_t{0} + ... + (json_key_of<Ps>().empty() ? 0 : 1));
  static constexpr std::array<std::string_view, count> keys = [] {
    std::array<std::string_view, count> out{};
    [[maybe_unused]] std::size_t at = 0;
    ((json_key_of<Ps>().empty() ? void() : void(out[at++] = json_key_of<Ps>())), ...);
    return out;
  }();
};
template <class... Ps>
inline constexpr CommandShape shape_of{{}, KeysOf<Ps...>::keys, (false || ... || reads_raw_body<Ps>)};

using InlineRun = Answer (*)(const Context&);
using TaskRun = asio::awaitable<Answer> (*)(Context);

// A row's run and what it reads.
struct InlineRunner {
  InlineRun run;
  CommandShape shape;
};
struct TaskRunner {
  TaskRun run;
  CommandShape shape;
};

struct Row {
  std::string_view name;
  const InlineRunner* run_inline = nullptr;  // set for the inline rows
  const TaskRunner* run_task = nullptr;      // set for the task rows
};

// A body given its decoded parameters.
template <auto Body, class... Ps>
Answer run_inline_row(const Context& c) {
  auto params = decode_all<Ps...>(c);
  if (!params) return failure(std::move(params.error()));
  return std::apply(Body, std::move(*params));
}
template <auto Body, class... Ps>
asio::awaitable<Answer> run_task_row(Context c) {
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return co_await std::apply(Body, std::move(*params));
}

// A route-making command: the route-maker gate before any argument is
// read, so a rider who is not one learns only that.
template <auto Body, class... Ps>
asio::awaitable<Answer> run_maker_row(Context c) {
  if (const EditorState* editor = c.app.state().try_get<EditorState>()) {
    if (auto gate = require_route_maker(*editor); !gate) co_return failure(std::move(gate.error()));
  }
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return co_await std::apply(Body, std::move(*params));
}

// Decodes, then answers "{name} is not in this build yet".
template <class... Ps>
asio::awaitable<Answer> run_later_row(Context c) {
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return failure(not_in_this_build_text(c.name));
}
// Decodes, then always answers the same.
template <Key Text, class... Ps>
asio::awaitable<Answer> run_refusing_row(Context c) {
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return failure(std::string(Text.view()));
}
template <class... Ps>
asio::awaitable<Answer> run_false_row(Context c) {
  auto params = decode_all<Ps...>(c);
  if (!params) co_return failure(std::move(params.error()));
  co_return Answer::of_value(Value(false));
}

template <auto Body, class... Ps>
inline constexpr InlineRunner inline_row{&run_inline_row<Body, Ps...>, shape_of<Ps...>};
template <auto Body, class... Ps>
inline constexpr TaskRunner task_row{&run_task_row<Body, Ps...>, shape_of<Ps...>};
template <auto Body, class... Ps>
inline constexpr TaskRunner maker_row{&run_maker_row<Body, Ps...>, shape_of<Ps...>};
template <class... Ps>
inline constexpr TaskRunner later_row{&run_later_row<Ps...>, shape_of<Ps...>};
template <Key Text, class... Ps>
inline constexpr TaskRunner refusing_row{&run_refusing_row<Text, Ps...>, shape_of<Ps...>};
template <class... Ps>
inline constexpr TaskRunner false_row{&run_false_row<Ps...>, shape_of<Ps...>};

// ---------------------------------------------------------------- answers

template <class T>
Answer value_of(const T& result) {
  return Answer::of_value(wire::to_value(result));
}

template <class T>
concept Fallible = requires(T r) {
  r.has_value();
  r.error();
};

// A body's result as the page gets it: its value (null for none) or its
// failure text.
template <class T>
Answer answer_of(T result) {
  if constexpr (Fallible<T>) {
    if (!result) {
      if constexpr (std::is_same_v<typename T::error_type, std::string>) {
        return failure(std::move(result.error()));
      } else {
        return Answer::of_error(wire::to_value(result.error()));
      }
    }
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Answer::of_value(nullptr);
    } else {
      return value_of(*result);
    }
  } else {
    return value_of(result);
  }
}

// The directory as the signed-in rider reaches it.
inline DirectoryLink directory_link(IdentityState& identity) {
  return DirectoryLink{identity, session_url(), identity.http()};
}

// The training rows ask the directory synchronously, so they wait on the
// blocking pool and never hold an io thread. Callers pass a named closure:
// g++ 12 mangles a closure temporary that captures a coroutine's
// parameters when it is the operand of co_await.
template <class F>
asio::awaitable<Answer> on_blocking_pool(std::string_view name, F work) {
  auto joined = co_await runtime::Runtime::shared().spawn_blocking(std::move(work)).join();
  if (!joined) co_return failure(std::string(name) + " did not finish: " + joined.error().text());
  co_return answer_of(std::move(*joined));
}

// The catalogue, workout and history rows read files and the ride
// database, so they run on the blocking pool. Each task is a named local:
// g++ 12 destroys a capturing lambda made inside a co_await expression twice.
template <class R>
Answer joined_answer(std::string_view name, R joined) {
  if (!joined) return failure(std::string(name) + " did not finish: " + joined.error().text());
  return answer_of(std::move(*joined));
}

inline runtime::WallTime wall_now() { return runtime::Runtime::shared().clock().wall_now(); }

template <class F>
auto on_pool(F work) {
  return runtime::Runtime::shared().spawn_blocking(std::move(work));
}

}  // namespace kestrun::client::command_bodies
