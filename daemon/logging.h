// The daemon's log: one human-readable line per event on standard error, never on
// standard output (which carries the protocol). A line reads
//   2026-12-16T09:22:02.123456Z  INFO zerav_daemon: message name="value" ...
// with the level coloured unless NO_COLOR is set to a non-empty value.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "daemon/log_event.h"

namespace zerav {

inline constexpr std::string_view kDaemonTarget = "zerav_daemon";
inline constexpr std::string_view kFileUploadTarget = "zerav_daemon::file_upload";

using LogField = std::pair<std::string_view, std::string_view>;

/// Installs the process-wide loggers (minimum level INFO). Returns false when they
/// cannot be created; nothing is logged then.
bool install_logging(bool color);

/// The message followed by its fields as name="value" pairs. Control characters in
/// the message and in values are escaped so that every event stays on one line.
std::string render_log_message(std::string_view message, std::initializer_list<LogField> fields);

void log_message(LogEvent::Level level, std::string_view target, std::string_view message,
                 std::initializer_list<LogField> fields = {});
void log_event(const LogEvent& event, std::string_view target = kDaemonTarget);

inline void log_info(std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_message(LogEvent::Level::Info, kDaemonTarget, message, fields);
}
inline void log_warn(std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_message(LogEvent::Level::Warn, kDaemonTarget, message, fields);
}
inline void log_error(std::string_view message, std::initializer_list<LogField> fields = {}) {
  log_message(LogEvent::Level::Error, kDaemonTarget, message, fields);
}

}  // namespace zerav
