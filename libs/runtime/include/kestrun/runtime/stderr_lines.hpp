// Standard error, one whole line per write: lines of several threads never
// mix. Tests capture the lines instead.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestrun::runtime {

// Where printed lines go; called under the process-wide line lock.
class LineSink {
 public:
  virtual ~LineSink() = default;
  // `line` comes without its line feed.
  virtual void write_line(std::string_view line) = 0;
};

// Writes `line` and a line feed to the current sink (standard error unless
// a capture is installed), under one process-wide lock.
void print_line(std::string_view line);

// For tests: while it lives, printed lines are kept here, not written.
// Captures nest; the newest one receives.
class CapturedLines final : public LineSink {
 public:
  CapturedLines();
  ~CapturedLines() override;
  CapturedLines(const CapturedLines&) = delete;
  CapturedLines& operator=(const CapturedLines&) = delete;

  void write_line(std::string_view line) override;
  std::vector<std::string> lines() const;

 private:
  LineSink* previous_;
  std::vector<std::string> lines_;
};

}  // namespace kestrun::runtime
