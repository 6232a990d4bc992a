// Small OLE compound files written by the tests: version 3, 512-byte sectors, streams
// under 4,096 bytes in the mini stream, the rest in sectors of their own laid out
// backwards, so that no large stream lies in the file in one piece.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zerav::fixtures {

struct CompoundStream {
  // Up to 31 characters reach the directory entry, and longer names are cut there.
  std::string name;  // ASCII; "\1Ole10Native" as Office names it
  std::string data;
};

// Stores v with its low byte first over four bytes that must already exist: 0xFFFFFFFE becomes FE
// FF FF FF.
inline void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Where the header keeps the first FAT sector's id, and the directory's first sector.
inline constexpr std::size_t kCompoundFirstFat = 0x4C;
inline constexpr std::size_t kCompoundDirectory = 0x30;

// Lays the large streams, the mini stream, the mini FAT and the directory in turn, each giving the
// start sector that a later step records. The FAT comes last because its length depends on how
// many sectors the others took. Sector ids leave out the header, so sector 0 begins at byte 512 of
// the file.
inline std::string compound_file(const std::vector<CompoundStream>& streams) {
  constexpr std::size_t kSector = 512, kMini = 64, kCutoff = 4096;
  constexpr std::uint32_t kEnd = 0xFFFFFFFE, kFree = 0xFFFFFFFF, kNone = 0xFFFFFFFF;
  std::vector<std::string> sectors;
  std::vector<std::uint32_t> fat;
  // Copies data into new sectors, chains them in the FAT and returns the id of the first piece's
  // sector. Empty data takes no sector and returns kEnd. The sectors and fat vectors grow
  // together, so an index means the same sector in both.
  const auto lay = [&](std::string_view data, bool backwards) -> std::uint32_t {
    if (data.empty()) return kEnd;
    const std::size_t n = (data.size() + kSector - 1) / kSector, base = sectors.size();
    sectors.resize(base + n, std::string(kSector, '\0'));
    fat.resize(base + n, kFree);
    // With base 0, 5,000 bytes need (5000 + 511) / 512 = 10 sectors; backwards, piece 0 goes to
    // sector 9 and piece 9 to sector 0, and the chain runs 9, 8, down to 0, then kEnd.
    const auto place = [&](std::size_t i) { return base + (backwards ? n - 1 - i : i); };
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view piece = data.substr(i * kSector, kSector);
      sectors[place(i)].replace(0, piece.size(), piece);
      fat[place(i)] = i + 1 < n ? static_cast<std::uint32_t>(place(i + 1)) : kEnd;
    }
    return static_cast<std::uint32_t>(place(0));
  };

  std::string mini_stream;
  std::vector<std::uint32_t> mini_fat;
  std::vector<std::uint32_t> starts;
  for (const CompoundStream& s : streams) {
    // Must agree with the cutoff written in the header, by which a reader picks the table to
    // follow: 4,095 bytes go to the mini stream, 4,096 to sectors of their own.
    if (s.data.size() >= kCutoff) {
      starts.push_back(lay(s.data, true));
      continue;
    }
    // A stream of 100 bytes takes (100 + 63) / 64 = 2 mini sectors; its chain is base + 1, then
    // kEnd.
    const std::size_t n = (s.data.size() + kMini - 1) / kMini, base = mini_fat.size();
    for (std::size_t i = 0; i < n; ++i) mini_fat.push_back(i + 1 < n ? static_cast<std::uint32_t>(base + i + 1) : kEnd);
    std::string padded = s.data;
    padded.resize(n * kMini, '\0');
    mini_stream += padded;
    starts.push_back(n ? static_cast<std::uint32_t>(base) : kEnd);
  }
  const std::uint32_t mini_start = lay(mini_stream, false);
  std::string mini_table;
  for (const std::uint32_t id : mini_fat) mini_table.append(4, '\0'), put_u32(mini_table, mini_table.size() - 4, id);
  const std::uint32_t mini_fat_start = lay(mini_table, false);

  std::string directory((streams.size() + 1) * 128, '\0');
  const auto entry = [&](std::size_t index, std::string_view name, std::uint8_t type, std::uint32_t start,
                         std::uint32_t size, std::uint32_t right, std::uint32_t child) {
    const std::size_t at = index * 128;
    for (std::size_t i = 0; i < name.size() && i < 31; ++i) directory[at + 2 * i] = name[i];
    // The length is in bytes of UTF-16 with the terminator: "Root Entry" gives 2 * (10 + 1) = 22,
    // and 31 characters give 64, the whole name field.
    directory[at + 0x40] = static_cast<char>(2 * (std::min<std::size_t>(name.size(), 31) + 1));
    directory[at + 0x42] = static_cast<char>(type);
    put_u32(directory, at + 0x44, kNone);
    put_u32(directory, at + 0x48, right);
    put_u32(directory, at + 0x4C, child);
    put_u32(directory, at + 0x74, start);
    put_u32(directory, at + 0x78, size);
  };
  // The root entry's start and size describe the mini stream, and its child is the first stream's
  // entry.
  entry(0, "Root Entry", 5, mini_start, static_cast<std::uint32_t>(mini_stream.size()), kNone, streams.empty() ? kNone : 1);
  for (std::size_t i = 0; i < streams.size(); ++i) {
    // Entries hang on one another by the right link alone: with three streams, 1 points to 2, 2 to
    // 3, and 3 to kNone.
    entry(i + 1, streams[i].name, 2, starts[i], static_cast<std::uint32_t>(streams[i].data.size()),
          i + 1 < streams.size() ? static_cast<std::uint32_t>(i + 2) : kNone, kNone);
  }
  const std::uint32_t directory_start = lay(directory, false);

  // The FAT also has to list its own sectors, 128 ids to a sector: 127 sectors before it fit with
  // one FAT sector, 128 need two.
  std::size_t fat_sectors = 1;
  while (fat_sectors * (kSector / 4) < sectors.size() + fat_sectors) ++fat_sectors;
  const std::size_t first_fat = sectors.size();
  for (std::size_t i = 0; i < fat_sectors; ++i) {
    sectors.emplace_back(kSector, '\0');
    fat.push_back(0xFFFFFFFD);
  }
  fat.resize(fat_sectors * (kSector / 4), kFree);
  for (std::size_t i = 0; i < fat.size(); ++i) put_u32(sectors[first_fat + i / (kSector / 4)], 4 * (i % (kSector / 4)), fat[i]);

  std::string header(kSector, '\0');
  header.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  // The 9 and 6 are powers of two and must match kSector (512) and kMini (64).
  header[0x18] = 0x3E, header[0x1A] = 3, header[0x1C] = '\xFE', header[0x1D] = '\xFF', header[0x1E] = 9, header[0x20] = 6;
  put_u32(header, 0x2C, static_cast<std::uint32_t>(fat_sectors));
  put_u32(header, kCompoundDirectory, directory_start);
  put_u32(header, 0x38, kCutoff);
  put_u32(header, 0x3C, mini_fat_start);
  put_u32(header, 0x40, static_cast<std::uint32_t>((mini_table.size() + kSector - 1) / kSector));
  put_u32(header, 0x44, kEnd);
  // The header has 109 slots for FAT sector ids, enough for 109 * 128 = 13,952 sectors; unused
  // slots hold kFree.
  for (std::size_t i = 0; i < 109; ++i) {
    put_u32(header, kCompoundFirstFat + 4 * i, i < fat_sectors ? static_cast<std::uint32_t>(first_fat + i) : kFree);
  }
  std::string file = header;
  for (const std::string& s : sectors) file += s;
  return file;
}

// The data of an embedded package object's "\1Ole10Native" stream wrapping `file`.
inline std::string ole_native(std::string_view label, std::string_view file) {
  // The length is passed because the literal contains a zero byte, at which the plain constructor
  // would stop.
  std::string body("\x02\x00", 2);
  body += std::string(label) + '\0' + "C:\\" + std::string(label) + '\0';
  body += std::string("\x00\x00\x03\x00", 4);
  const std::string temp = "C:\\Temp\\" + std::string(label) + '\0';
  // The count includes the terminator: the label "a.txt" gives 8 + 5 + 1 = 14.
  body.append(4, '\0'), put_u32(body, body.size() - 4, static_cast<std::uint32_t>(temp.size()));
  body += temp;
  body.append(4, '\0'), put_u32(body, body.size() - 4, static_cast<std::uint32_t>(file.size()));
  body += file;
  std::string out(4, '\0');
  // The leading size counts the body without these four bytes.
  put_u32(out, 0, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

}  // namespace zerav::fixtures
