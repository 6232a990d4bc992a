// Process entry of the daemon: logging, start-up, the message loop and shutdown.
#pragma once

namespace zerav {

/// Runs the daemon on standard input and output until the extension disconnects, a
/// frame cannot be read or a response cannot be written. Returns the exit status: 0
/// whenever the loop ends, non-zero only when logging cannot be installed.
int run_daemon();

}  // namespace zerav
