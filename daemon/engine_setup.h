// The start-up step that turns the settings file and the environment into the cloud
// engine, or into the reason why there is none. The host logs what it reports.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "daemon/cloud_operation.h"
#include "daemon/log_event.h"
#include "shared/environment.h"

namespace zerav {

/// Either an engine, or the text every redaction answers with while there is none.
struct EngineSetup {
  std::optional<CloudOperationEngine> engine;
  std::string unavailable_reason;
};

/// Locates the settings file (ZERAV_CONFIG as given, else HOME/.zerav/config.toml),
/// loads it, resolves it against `env` and builds the engine. A missing or unreadable
/// file only changes what is logged: resolution then runs on the environment alone.
/// Reports each start-up event through `log`, in order; no event holds a credential.
EngineSetup set_up_engine(const Environment& env, const std::function<void(const LogEvent&)>& log);

}  // namespace zerav
