// The one error type of the client: a display text, printed after "zerav-client: ".
#pragma once

#include <string>

namespace zerav {

struct ClientError {
  std::string message;
};

}  // namespace zerav
