// The shared part of the scripted directory doubles: answers given in order
// per operation, and every call recorded. An operation asked more often than
// scripted fails the test and answers Unreachable.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "kestrun/client/online/directory_error.hpp"
#include "kestrun/expected.hpp"

namespace kestrun::client::testing {

class Scripted {
 public:
  template <class T>
  using Script = std::deque<expected<T, DirectoryError>>;

  std::vector<std::string> calls;

 protected:
  template <class T>
  expected<T, DirectoryError> next(Script<T>& script) {
    if (script.empty()) {
      ADD_FAILURE() << "an unscripted directory call: " << calls.back();
      return unexpected(DirectoryError::unreachable("unscripted"));
    }
    auto answer = std::move(script.front());
    script.pop_front();
    return answer;
  }
};

}  // namespace kestrun::client::testing
