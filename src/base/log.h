// The process logger: one key=value line per record on standard error,
// "time=... level=INFO msg=... key=value ...". Values that hold blanks, '=',
// quotes or control characters are quoted. Safe to use from any thread; copies
// share the same output.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace kivora {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One value of a log record, rendered to text when the record is built.
struct LogValue {
  std::string text;
  LogValue(std::string_view s) : text(s) {}  // NOLINT
  LogValue(const std::string& s) : text(s) {}  // NOLINT
  LogValue(const char* s) : text(s ? s : "") {}  // NOLINT
  LogValue(const Error& e) : text(e.Text()) {}  // NOLINT
  LogValue(bool b) : text(b ? "true" : "false") {}  // NOLINT
  template <typename N, std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
  LogValue(N n) : text(Render(n)) {}  // NOLINT

 private:
  template <typename N>
  static std::string Render(N n) {
    if constexpr (std::is_floating_point_v<N>) {
      return RenderFloat(static_cast<double>(n));
    } else {
      return std::to_string(n);
    }
  }
  static std::string RenderFloat(double d);
};

struct LogField {
  std::string_view key;
  LogValue value;
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Standard error at info level.
  Logger();
  // A logger writing whole lines (with the trailing line feed) to `sink`.
  Logger(Sink sink, LogLevel min);

  bool Enabled(LogLevel level) const;
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields = {}) const;
  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {}) const {
    Log(LogLevel::kError, msg, fields);
  }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Renders one record without the time; exposed for tests of the quoting rules.
std::string FormatLogRecord(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields);

// A person is named in logs by the first nine characters of the person ID only.
inline std::string_view LogPerson(std::string_view id) { return id.substr(0, 9); }

}  // namespace kivora
