// Snapshots of the process environment, taken once and passed by value to the code
// that reads settings, so that nothing else reads the process environment.
#pragma once

#include <map>
#include <string>

namespace zerav {

/// Variable name to value.
using Environment = std::map<std::string, std::string>;

/// All variables of the process at this moment. Entries whose name or value is not
/// valid UTF-8 are skipped: no setting can use them.
Environment snapshot_environment();

}  // namespace zerav
