/*
 * Exchanges framed messages with the daemon child: call writes a request and lets receive read and
 * decode the reply. A failed write or an ended output goes to daemon_gone, which turns the child's
 * exit status into the error.
 */
#include "tools/client/daemon_session.h"

#include <fmt/format.h>

#include "tools/client/frame_io.h"

namespace zerav {

std::expected<Reply, ClientError> DaemonSession::daemon_gone(std::string_view while_doing) {
  // A daemon still waiting for input would keep wait blocked forever.
  child_.close_input();
  auto status = child_.wait();
  if (!status) return std::unexpected(status.error());
  return std::unexpected(ClientError{fmt::format("{} ({})", status->describe(/*early=*/true), while_doing)});
}

std::expected<Reply, ClientError> DaemonSession::call(const ExtensionRequest& request) {
  if (!write_frame(child_.input_fd(), encode_request(request))) return daemon_gone("while sending a request");
  return receive();
}

std::expected<Reply, ClientError> DaemonSession::receive() {
  auto body = read_frame(child_.output_fd());
  if (!body) return std::unexpected(body.error());
  if (!*body) return daemon_gone("before answering");
  auto response = decode_response(**body);
  if (!response) {
    return std::unexpected(ClientError{fmt::format("the daemon's response cannot be read: {}", response.error())});
  }
  return Reply{std::move(**body), std::move(*response)};
}

std::expected<ExitStatus, ClientError> DaemonSession::finish() {
  child_.close_input();
  // Output left unread could fill the pipe and keep the daemon from exiting, so it is drained
  // before the wait.
  for (;;) {
    auto body = read_frame(child_.output_fd());
    if (!body || !*body) break;
  }
  return child_.wait();
}

}  // namespace zerav
