/*
 * Prints whole lines to standard error, or to the innermost CapturedLines while one lives. One
 * lock covers both the choice of sink and the write, so lines from several threads do not mix and
 * a capture cannot vanish in the middle of a line.
 */
#include "kestrun/runtime/stderr_lines.hpp"
#include "kestrun/runtime/file_io.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kestrun::runtime {

namespace {

std::mutex& line_lock() {
  static std::mutex lock;
  return lock;
}

class StandardError final : public LineSink {
 public:
  // The newline is joined on first, so that text and line end go out together.
  void write_line(std::string_view line) override {
    std::string out(line);
    out += '\n';
    // One write carries the line; a short write (a full pipe) goes on.
    (void)write_all(STDERR_FILENO, out);
  }
};

LineSink* current = nullptr;  // guarded by line_lock()

LineSink& standard_error() {
  static StandardError sink;
  return sink;
}

}  // namespace

void print_line(std::string_view line) {
  std::lock_guard lock(line_lock());
  (current != nullptr ? *current : standard_error()).write_line(line);
}

CapturedLines::CapturedLines() {
  std::lock_guard lock(line_lock());
  // Captures nest like a stack and must end in the reverse order of their making.
  previous_ = current;
  current = this;
}

CapturedLines::~CapturedLines() {
  std::lock_guard lock(line_lock());
  current = previous_;
}

// Takes no lock: print_line() already holds it, and locking again would deadlock.
void CapturedLines::write_line(std::string_view line) { lines_.emplace_back(line); }

std::vector<std::string> CapturedLines::lines() const {
  std::lock_guard lock(line_lock());
  return lines_;
}

}  // namespace kestrun::runtime
