/*
 * Builds and emits one log line per record. FormatLogRecord writes the level, the message and the
 * fields, and AppendValue quotes any value that splitting on blanks and '=' would misread.
 * Logger::Log filters by the minimum level, prefixes a millisecond timestamp and hands the
 * finished line to the sink under a mutex kept in state that copies of the logger share.
 */
#include "base/log.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/timefmt.h"

namespace kivora {
namespace {

// A value needs quotes when a reader splitting on blanks and '=' would misread it.
bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted so that it shows as "" rather than vanishing after the '='.
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // Bytes from 0x80 up do not trigger quoting, so UTF-8 text passes through unchanged.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f || c == '\\') return true;
  }
  return false;
}

void AppendValue(std::string& out, std::string_view s) {
  if (!NeedsQuoting(s)) {
    out.append(s);
    return;
  }
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become \x escapes with two hex digits: 0x01 gives \x01.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

const char* LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string LogValue::RenderFloat(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

struct Logger::Shared {
  Sink sink;
  LogLevel min;
  std::mutex mu;
};

Logger::Logger()
    : Logger([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }, LogLevel::kInfo) {}

Logger::Logger(Sink sink, LogLevel min) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
  shared_->min = min;
}

// Levels compare by their numbers, so the default minimum kInfo (0) drops kDebug (-4) and keeps
// kWarn and kError.
bool Logger::Enabled(LogLevel level) const { return static_cast<int>(level) >= static_cast<int>(shared_->min); }

std::string FormatLogRecord(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) {
  std::string out = "level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);
  for (const auto& f : fields) {
    out.push_back(' ');
    // Keys are written as given, without quoting.
    out.append(f.key);
    out.push_back('=');
    AppendValue(out, f.value.text);
  }
  return out;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogField> fields) const {
  if (!Enabled(level)) return;
  std::string line = "time=" + FormatRFC3339Millis(std::chrono::system_clock::now()) + " ";
  line += FormatLogRecord(level, msg, fields);
  line.push_back('\n');
  // Only the sink call holds the lock, so formatting runs in parallel while whole lines reach the
  // sink one at a time.
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

}  // namespace kivora
