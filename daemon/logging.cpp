/*
 * Turns log events into single text lines on standard error through spdlog. A call comes in
 * through log_message() or log_event(), render() joins message and fields into one escaped string,
 * and emit() passes it to the logger for the target. Both loggers share one sink and so one line
 * pattern. install_logging() has to come first: until it succeeds the two global pointers are null
 * and emit() drops events without a sign. It sets those pointers without a lock, so it must finish
 * before other threads log.
 */
#include "daemon/logging.h"

#include <memory>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace zerav {
namespace {

// Upper-case level names padded to five characters: " INFO", " WARN", "ERROR".
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Starting from "ERROR" means a level other than info and warn, such as critical, is shown as
    // ERROR too.
    std::string_view name = "ERROR";
    if (msg.level == spdlog::level::info) name = " INFO";
    if (msg.level == spdlog::level::warn) name = " WARN";
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// One logger per target, all writing through the same sink.
std::shared_ptr<spdlog::logger> g_daemon_logger;
std::shared_ptr<spdlog::logger> g_upload_logger;

void append_escaped(std::string& out, std::string_view text, bool quote) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, pass the `< 0x20` test
    // and index kHex out of range. As unsigned it is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // The high half comes first: 0x7F gives 7 and 15, written as \x7f.
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (quote && (c == '"' || c == '\\')) {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
}

spdlog::level::level_enum to_spdlog(LogEvent::Level level) {
  switch (level) {
    case LogEvent::Level::Info: return spdlog::level::info;
    case LogEvent::Level::Warn: return spdlog::level::warn;
    case LogEvent::Level::Error: return spdlog::level::err;
  }
  return spdlog::level::err;
}

// A template because the callers hold different containers: a list of string_view pairs and a
// vector of string pairs. Field names go in unescaped, so they have to be plain text for the line
// to stay whole.
template <typename Fields>
std::string render(std::string_view message, const Fields& fields) {
  std::string out;
  out.reserve(message.size() + 32);
  append_escaped(out, message, false);
  for (const auto& [name, value] : fields) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value, true);
    out += '"';
  }
  return out;
}

void emit(LogEvent::Level level, std::string_view target, const std::string& text) {
  auto* logger = target == kFileUploadTarget ? g_upload_logger.get() : g_daemon_logger.get();
  // The text is an argument, not the format string: braces in a message would otherwise be parsed
  // as placeholders.
  if (logger != nullptr) logger->log(to_spdlog(level), "{}", text);
}

}  // namespace

bool install_logging(bool color) {
  try {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color ? spdlog::color_mode::always
                                                                             : spdlog::color_mode::never);
    // UTC is required by the literal Z in the pattern. The '*' flag has to be added before
    // set_pattern(), which looks flags up while it compiles the pattern.
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
    sink->set_formatter(std::move(formatter));
    g_daemon_logger = std::make_shared<spdlog::logger>(std::string(kDaemonTarget), sink);
    g_upload_logger = std::make_shared<spdlog::logger>(std::string(kFileUploadTarget), sink);
    for (auto* logger : {g_daemon_logger.get(), g_upload_logger.get()}) {
      logger->set_level(spdlog::level::info);
      logger->flush_on(spdlog::level::info);
    }
    return true;
  } catch (const std::exception&) {
    // The first logger may already exist when the second throws; clearing both leaves logging
    // fully off.
    g_daemon_logger.reset();
    g_upload_logger.reset();
    return false;
  }
}

std::string render_log_message(std::string_view message, std::initializer_list<LogField> fields) {
  return render(message, fields);
}

void log_message(LogEvent::Level level, std::string_view target, std::string_view message,
                 std::initializer_list<LogField> fields) {
  emit(level, target, render(message, fields));
}

void log_event(const LogEvent& event, std::string_view target) {
  emit(event.level, target, render(event.message, event.fields));
}

}  // namespace zerav
