// The JSON-lines bridge: one line in, one frame to the daemon; one frame back, one
// line out. Bytes pass unchanged in both directions.
#pragma once

#include <string>

#include "tools/client/daemon_child.h"

namespace zerav {

struct BridgeOutcome {
  int exit_code = 0;    // 0 when the daemon ended with status 0 after our input ended
  std::string message;  // for standard error, empty when there is nothing to say
};

/// Runs the bridge until `input_fd` ends and the daemon has exited. Every line of
/// input (without its line feed) becomes one frame, whether it is valid JSON or not;
/// empty lines are skipped. Every response frame is written to `output_fd` followed
/// by a line feed. Responses are read on their own thread, so a daemon that answers
/// a lot never blocks on a full pipe. When the daemon ends before the input does, or
/// before it answered every request sent (each request gets at least one response),
/// the outcome is exit code 1 and "daemon exited early with status N" (or "daemon
/// exited early, killed by signal N").
BridgeOutcome run_bridge(DaemonChild& daemon, int input_fd, int output_fd);

}  // namespace zerav
