// The reading of directory replies that the directory-backed services
// share: members, typed records and the unreadable-reply texts.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "kestrun/client/online/directory.hpp"
#include "kestrun/wire/record.hpp"
#include "kestrun/wire/value.hpp"

namespace kestrun::client::directory_reading {


using std::chrono::seconds;
using Reply = expected<wire::Value, DirectoryError>;

// A reply member, null when it is absent.
inline const wire::Value& member(const wire::Value& reply, std::string_view key) {
  // One static null serves all calls, so the returned reference stays valid in that case.
  // Otherwise it points into the reply, which must outlive it. A reply that is not an object is
  // treated like one without the member.
  static const wire::Value null;
  if (!reply.is_object()) return null;
  const wire::Value* found = reply.find(key);
  return found == nullptr ? null : *found;
}

// The prefix is joined as it stands, so it must bring its own separator, as was_unreadable does
// with its closing colon and space.
inline DirectoryError unreadable(std::string_view prefix, std::string_view description) {
  return DirectoryError::unreachable(std::string(prefix) + std::string(description));
}

// The training and stored-rides texts share one template.
inline std::string was_unreadable(std::string_view noun) { return fmt::format("the directory's {} was unreadable: ", noun); }

template <class T>
expected<T, DirectoryError> read_as(const wire::Value& value, std::string_view prefix) {
  auto record = wire::from_value<T>(value);
  if (!record) return unexpected(unreadable(prefix, record.error().text()));
  return std::move(*record);
}

template <class T>
expected<T, DirectoryError> read_reply(Reply reply, std::string_view prefix) {
  // An error from the call passes through unchanged, without the prefix, so its kind is kept.
  if (!reply) return unexpected(std::move(reply.error()));
  return read_as<T>(*reply, prefix);
}

inline wire::Value fields(std::initializer_list<std::pair<std::string_view, wire::Value>> members) {
  wire::Value object = wire::Value::object();
  // Elements of an initializer list are const, so each value is copied into the object.
  for (const auto& [key, value] : members) object.insert(std::string(key), value);
  return object;
}

inline asio::awaitable<Reply> call(const DirectoryLink& link, std::string_view operation,
                            wire::Value body = wire::Value::object()) {
  // This is a plain function returning an awaitable that runs later, so the link and the operation
  // text must live until it has been awaited.
  return call_directory(link, operation, std::move(body), directory_timeout(operation));
}

}  // namespace kestrun::client::directory_reading
