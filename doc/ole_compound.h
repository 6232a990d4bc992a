// Reads an OLE compound file held in memory: the container of the objects Office embeds
// in its packages (`oleObject1.bin`: a PDF, a legacy document, a packaged file), whose
// streams lie in sector chains that need not be contiguous. Only what a search of the
// content needs is read: every stream the directory holds, reachable from its root or
// not, with its name. No declared count or size is trusted for memory: every chain must
// lie inside the file, a chain longer than the file has sectors is a loop, and the
// streams of one file together are no larger than the file (chains that share sectors
// would make them so) and the limit below.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zerav {

struct OleStream {
  std::string name;  ///< as UTF-8
  std::string data;
};

struct OleLimits {
  std::uint64_t max_total_size = 256ull << 20;  ///< bytes of all streams together
};

/// True when `bytes` start with the compound file signature.
bool is_ole_compound(std::string_view bytes);

/// Every stream of the compound file in `bytes`, in directory order. Refused, with a
/// reason: a header that is not one, a sector outside the file, a chain that loops or
/// ends before its stream does, streams larger together than the file or max_total_size.
std::expected<std::vector<OleStream>, std::string> read_ole_streams(std::string_view bytes, const OleLimits& limits = {});

/// The file that an embedded package object wraps (the data of its "\1Ole10Native"
/// stream, passed as `stream`); nullopt when the stream does not read as one.
std::optional<std::string_view> ole_native_data(std::string_view stream);

/// What a search reads of `stream`: the file it wraps when it is a package object's
/// "\1Ole10Native" stream that reads as one, otherwise its data.
std::string_view ole_stream_content(const OleStream& stream);

}  // namespace zerav
