/*
 * Builds compound files in memory with the fixture writer and reads them back through
 * read_ole_streams, comparing names, data and exact error texts. The refusal test starts from one
 * good file and damages a copy of it per case, patching FAT and directory fields at offsets
 * computed from the header. The last test unwraps a package object's stream with ole_native_data.
 */
#include "doc/ole_compound.h"

#include <gtest/gtest.h>

#include "tests/support/compound_file.h"

namespace zerav {
namespace {

using fixtures::compound_file;
using fixtures::CompoundStream;

// A large stream in sectors laid out backwards, a name across the boundary of two.
std::string scattered_text() {
  // With 512-byte sectors, 508 filler bytes leave room for `Jane` only; ` Doe` opens the next
  // sector of the chain. At 5000 bytes the stream is above the format's 4096-byte cutoff, so it
  // lies in ordinary sectors.
  std::string text(508, 'x');
  text += "Jane Doe";
  text.resize(5000, 'y');
  return text;
}

TEST(OleCompound, ReadsEveryStreamWhereverItsSectorsLie) {
  const std::vector<CompoundStream> streams = {
      {"WordDocument", scattered_text()}, {"CONTENTS", std::string(100, 'c')}, {"\1Ole10Native", std::string(700, 'n')},
      {"Empty", ""}};
  const std::string file = compound_file(streams);
  ASSERT_EQ(file.find("Jane Doe"), std::string::npos) << "the fixture must split the name";
  const auto read = read_ole_streams(file);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), streams.size());
  // The reader drops the control character that starts `\1Ole10Native`.
  const char* names[] = {"WordDocument", "CONTENTS", "Ole10Native", "Empty"};
  for (std::size_t i = 0; i < streams.size(); ++i) {
    EXPECT_EQ((*read)[i].name, names[i]);
    EXPECT_EQ((*read)[i].data, streams[i].data) << names[i];
  }
}

TEST(OleCompound, RefusesBrokenFilesWithoutReadingPastThem) {
  const std::string good = compound_file({{"WordDocument", scattered_text()}, {"Small", "abc"}});
  const auto u32_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{static_cast<std::uint8_t>(good[at + i])} << (8 * i);
    return v;
  };
  // The header fills the first 512 bytes, so sector n starts at (n + 1) * 512.
  const std::size_t fat = (u32_at(fixtures::kCompoundFirstFat) + 1) * 512;
  const std::uint32_t directory = u32_at(fixtures::kCompoundDirectory);
  const std::size_t first_entry = (directory + 1) * 512 + 128;  // the first stream's entry
  struct Case {
    const char* name;
    std::string file;
    std::string error;
    OleLimits limits = {};
  };
  std::string looping = good;
  // The directory sector's FAT entry names the sector itself, so its chain has no end.
  fixtures::put_u32(looping, fat + 4 * directory, directory);
  std::string longer = good;
  // 6000 bytes need 12 sectors; the chain laid out for 5000 has 10.
  fixtures::put_u32(longer, first_entry + 0x78, 6000);
  std::string huge = good;
  fixtures::put_u32(huge, first_entry + 0x78, 0xFFFFFFF0);
  std::string shared = good;  // the small stream made as large, on the first one's sectors
  fixtures::put_u32(shared, first_entry + 128 + 0x74, u32_at(first_entry + 0x74));
  fixtures::put_u32(shared, first_entry + 128 + 0x78, 5000);
  std::string outside = good;
  fixtures::put_u32(outside, first_entry + 0x74, 100'000);
  const Case cases[] = {
      {"another kind of file", "%PDF-1.7\n" + std::string(600, ' '), "not a compound file"},
      {"cut short", good.substr(0, 1024), "a FAT sector outside the file"},
      {"a directory chain that loops", looping, "directory: a chain loops"},
      {"a stream longer than its chain", longer, "stream 'WordDocument': a chain ends before its stream"},
      {"a stream of nearly 4 GiB", huge, "streams larger than the limit"},
      {"two streams on the same sectors", shared, "streams larger than the limit"},
      {"a stream starting outside the file", outside, "stream 'WordDocument': a sector outside the file"},
      {"streams past the limit", good, "streams larger than the limit", {.max_total_size = 4000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_ole_streams(c.file, c.limits);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(OleCompound, FindsTheFileAPackageObjectWraps) {
  EXPECT_EQ(ole_native_data(fixtures::ole_native("report.pdf", "%PDF-1.7 body")), "%PDF-1.7 body");
  const std::string wrapped = fixtures::ole_native("a.txt", "text");
  // Four 0xFF bytes read as a length give 4294967295, far past these 40 bytes.
  for (const std::string& broken : {std::string(), wrapped.substr(0, wrapped.size() - 1), std::string(40, '\xFF')}) {
    EXPECT_FALSE(ole_native_data(broken));
  }
}

}  // namespace
}  // namespace zerav
