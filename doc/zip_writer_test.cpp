/*
 * Checks ZipWriter mostly by reading its archives back with ZipArchive, so writer and reader have
 * to agree on names, methods, contents and order. Where the reader's view is not enough, for time
 * stamps and for the choice between classic and ZIP64 end records, the tests look at fixed
 * positions in the bytes. Those positions hold because the writer adds no archive comment.
 */
#include "doc/zip_writer.h"

#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "doc/zip_codec.h"
#include "doc/zip_format.h"
#include "doc/zip_reader.h"

namespace zerav {
namespace {

// No bounds check: `pos` must leave room for the value loaded, and the pointer is good as long as
// `bytes` is unchanged.
const unsigned char* at(const std::string& bytes, std::size_t pos) {
  return reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
}

TEST(ZipWriter, WritesEntriesInOrderWithTheirMethods) {
  const struct {
    std::string name;
    std::string content;
    std::uint16_t method;
  } entries[] = {
      {"[Content_Types].xml", std::string(3000, 't'), zip::kDeflate},
      {"word/", "", zip::kStored},
      {"word/document.xml", "<w:t>Hello</w:t>", zip::kStored},
      {"b.bin", std::string(10'000, 'b'), zip::kBzip2},
      {"z.bin", std::string(10'000, 'z'), zip::kZstd},
      {"x.bin", std::string(10'000, 'x'), zip::kXz},
      {"caf\xC3\xA9.txt", "", zip::kDeflate},
  };
  ZipWriter writer;
  for (const auto& e : entries) ASSERT_TRUE(writer.add(e.name, e.content, e.method)) << e.name;
  const std::string bytes = writer.finish();

  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), std::size(entries));
  for (std::size_t i = 0; i < std::size(entries); ++i) {
    const ZipEntry& e = archive->entries()[i];
    EXPECT_EQ(e.name, entries[i].name);
    EXPECT_EQ(e.method, entries[i].method) << e.name;
    EXPECT_EQ(*archive->read(i), entries[i].content) << e.name;
    // The last name is the one with bytes outside ASCII, so it alone must carry the UTF-8 flag.
    EXPECT_EQ((e.flags & zip::kFlagUtf8Name) != 0, i == std::size(entries) - 1) << e.name;
  }
  // Headers, names and the end record take 684 bytes and the stored text 16, which leaves 800 for
  // 33,000 bytes of compressible content.
  EXPECT_LT(bytes.size(), 1500u);  // everything but stored data compressed
}

TEST(ZipWriter, RefusesWhatItCannotWriteAndStaysUsable) {
  ZipWriter writer;
  ASSERT_TRUE(writer.add("a", "alpha", zip::kDeflate));
  const struct {
    std::string name;
    std::uint16_t method;
    std::string_view error;
  } cases[] = {
      {"d64", zip::kDeflate64, "compression method 9 cannot be written"},
      {"lzma", zip::kLzma, "compression method 14 cannot be written"},
      {"other", 99, "unsupported compression method 99"},
      {"a", zip::kStored, "duplicate entry name"},
      {std::string(65'536, 'n'), zip::kStored, "name is longer than 65535 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(writer.add(c.name, "x", c.method).error(), c.error) << c.method;
  ASSERT_TRUE(writer.add("b", "bravo", zip::kStored));
  const std::string bytes = writer.finish();
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive) << archive.error();
  // Exactly two entries: the five refused adds in between left nothing behind.
  ASSERT_EQ(archive->entries().size(), 2u);
  EXPECT_EQ(*archive->read(1), "bravo");
}

TEST(ZipWriter, StampsEntriesWithTheTimeOfWriting) {
  const std::time_t before = std::time(nullptr);
  ZipWriter writer;
  ASSERT_TRUE(writer.add("a", "alpha", zip::kStored));
  const std::string bytes = writer.finish();
  const std::time_t after = std::time(nullptr);
  // DOS time and date: hour:5 minute:6 second/2:5, then year-1980:7 month:4 day:5.
  for (const std::size_t pos : {std::size_t{10}, bytes.find("PK\x01\x02") + 12}) {
    // The time sits at offset 10 in a local header, after the signature, version, flags and
    // method. In a central header it is at 12, because a second version field comes first.
    const std::uint16_t time = zip::load_u16(at(bytes, pos));
    const std::uint16_t date = zip::load_u16(at(bytes, pos + 2));
    std::tm tm{};
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = ((date >> 5) & 0xf) - 1;
    tm.tm_mday = date & 0x1f;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 0x3f;
    tm.tm_sec = (time & 0x1f) * 2;
    // Lets mktime work out whether daylight saving time applies, as the stamp does not record it.
    tm.tm_isdst = -1;
    const std::time_t stamped = std::mktime(&tm);
    // Seconds are stored in twos, so a stamp can be up to a second earlier than the moment of
    // writing. The upper bound needs no slack because the rounding goes down.
    EXPECT_GE(stamped, before - 2);
    EXPECT_LE(stamped, after);
  }
}

// The end record counts entries in 16 bits, and all ones means "see the ZIP64 record".
TEST(ZipWriter, AddsZip64RecordsOnlyForManyEntries) {
  // The largest count that fits the classic record, the first that does not, and one well past 16
  // bits.
  for (const std::size_t count : {65'534u, 65'535u, 70'000u}) {
    ZipWriter writer;
    // Numbers serve as names because they are unique, and empty stored entries keep the archive
    // small.
    for (std::size_t i = 0; i < count; ++i) ASSERT_TRUE(writer.add(std::to_string(i), "", zip::kStored));
    const std::string bytes = writer.finish();
    const bool zip64 = count >= 65'535;
    const std::size_t end = bytes.size() - zip::kEndRecordSize;
    EXPECT_EQ(zip::load_u16(at(bytes, end + zip::kEndEntries)), std::min<std::size_t>(count, 0xffff));
    // The locator, if there is one, sits directly in front of the end record. Its signature must
    // be there for the two larger counts and absent for 65,534.
    ASSERT_EQ(zip::load_u32(at(bytes, end - zip::kZip64LocatorSize)) == zip::kZip64LocatorSignature, zip64);

    // The default limit of 20,000 entries would refuse these archives, as the last check in the
    // loop confirms, so it is raised here.
    auto archive = ZipArchive::open(bytes, ZipLimits{.max_entries = 100'000});
    ASSERT_TRUE(archive) << archive.error();
    ASSERT_EQ(archive->entries().size(), count);
    EXPECT_EQ(archive->entries().back().name, std::to_string(count - 1));
    EXPECT_EQ(ZipArchive::open(bytes).error(), fmt::format("too many entries: {} (at most 20000)", count));
  }
}

}  // namespace
}  // namespace zerav
