/*
 * Builds ZIP archives byte by byte and checks what ZipArchive makes of them, both when they are
 * well formed and when one detail is wrong. A test makes a RawEntry with entry(), alters the
 * fields it cares about, and hands the entries to build(), which lays out local headers, data,
 * central directory and end records. Some cases put those pieces together by hand to get layouts
 * build() cannot produce. The result goes to ZipArchive::open() and read(), or to read_all(),
 * which runs both and marks which of them failed. Expected errors are compared as exact text, so a
 * reworded message needs a change here too.
 */
#include "doc/zip_reader.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "doc/zip_codec.h"
#include "doc/zip_format.h"
#include "doc/zip_writer.h"

namespace zerav {
namespace {

using zip::append_u16;
using zip::append_u32;
using zip::append_u64;

// An entry as it will be written, every field under the test's control.
struct RawEntry {
  std::string name;
  // The headers take the compressed size from the length of this string, so a test that shortens
  // or replaces it still gets matching size fields.
  std::string data;  // as stored in the archive
  std::uint16_t method = zip::kStored;
  std::uint16_t flags = 0;
  std::uint32_t crc = 0;
  std::uint64_t size = 0;  // declared uncompressed size
  // When set, the local header carries this name while the central directory keeps `name`; unset,
  // both carry `name`.
  std::optional<std::string> local_name = std::nullopt;
  bool descriptor = false;  // sizes and CRC after the data instead of in the local header
};

// Makes a consistent entry: the CRC and size come from the uncompressed content, while the data is
// already compressed. The result of compress() is dereferenced unchecked, so `method` must be one
// it can write; a test for another method sets the field afterwards.
RawEntry entry(std::string name, std::string content, std::uint16_t method = zip::kStored) {
  RawEntry e{.name = std::move(name), .data = *compress(method, content), .method = method};
  e.crc = zip_crc32(content);
  e.size = content.size();
  return e;
}

std::string local_header(const RawEntry& e) {
  const std::string& name = e.local_name ? *e.local_name : e.name;
  std::string out;
  append_u32(out, zip::kLocalHeaderSignature);
  append_u16(out, 20);
  append_u16(out, e.flags | (e.descriptor ? zip::kFlagDataDescriptor : 0));
  append_u16(out, e.method);
  append_u32(out, 0);  // time and date
  // With a descriptor these three fields are zero and the descriptor flag is set, so the true
  // values have to come from the central directory or from the descriptor behind the data.
  append_u32(out, e.descriptor ? 0 : e.crc);
  append_u32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(e.data.size()));
  append_u32(out, e.descriptor ? 0 : static_cast<std::uint32_t>(e.size));
  append_u16(out, static_cast<std::uint16_t>(name.size()));
  append_u16(out, 0);
  out += name;
  return out;
}

// This form has the optional signature and 32-bit sizes, compressed size first, 16 bytes in total.
// build() puts it directly behind the entry's data.
std::string data_descriptor(const RawEntry& e) {
  std::string out;
  append_u32(out, zip::kDataDescriptorSignature);
  append_u32(out, e.crc);
  append_u32(out, static_cast<std::uint32_t>(e.data.size()));
  append_u32(out, static_cast<std::uint32_t>(e.size));
  return out;
}

// With `zip64`, sizes and offset sit in a ZIP64 extra field behind saturated fields.
std::string central_header(const RawEntry& e, std::uint64_t offset, bool zip64 = false) {
  std::string extra;
  if (zip64) {
    append_u16(extra, zip::kZip64ExtraId);
    // Three 8-byte values follow: uncompressed size, compressed size, offset. The 32-bit fields
    // further down have the two sizes the other way round.
    append_u16(extra, 24);
    append_u64(extra, e.size);
    append_u64(extra, e.data.size());
    append_u64(extra, offset);
  }
  std::string out;
  append_u32(out, zip::kCentralHeaderSignature);
  append_u16(out, 63);
  append_u16(out, zip64 ? 45 : 20);
  append_u16(out, e.flags | (e.descriptor ? zip::kFlagDataDescriptor : 0));
  append_u16(out, e.method);
  append_u32(out, 0);
  append_u32(out, e.crc);
  append_u32(out, zip64 ? zip::kSaturated32 : static_cast<std::uint32_t>(e.data.size()));
  append_u32(out, zip64 ? zip::kSaturated32 : static_cast<std::uint32_t>(e.size));
  append_u16(out, static_cast<std::uint16_t>(e.name.size()));
  append_u16(out, static_cast<std::uint16_t>(extra.size()));
  append_u32(out, 0);  // comment length, start disk
  // Internal attributes, then external attributes in the next line, both zero.
  append_u16(out, 0);
  append_u32(out, 0);
  append_u32(out, zip64 ? zip::kSaturated32 : static_cast<std::uint32_t>(offset));
  return out + e.name + extra;
}

// The arguments are written as given, without checking them against real contents, which lets
// tests declare a wrong count, size or offset. The count appears twice, for this disk and for the
// whole archive.
std::string end_record(std::uint64_t count, std::uint64_t size, std::uint64_t offset) {
  std::string out;
  append_u32(out, zip::kEndRecordSignature);
  append_u32(out, 0);
  append_u16(out, static_cast<std::uint16_t>(count));
  append_u16(out, static_cast<std::uint16_t>(count));
  append_u32(out, static_cast<std::uint32_t>(size));
  append_u32(out, static_cast<std::uint32_t>(offset));
  append_u16(out, 0);
  return out;
}

// Produces the ZIP64 end record, its locator and a classic end record, in that order.
// `record_offset` is where the ZIP64 record will start in the finished archive, which the locator
// has to state.
std::string zip64_end_records(std::uint64_t count, std::uint64_t size, std::uint64_t offset,
                              std::uint64_t record_offset) {
  std::string out;
  append_u32(out, zip::kZip64EndRecordSignature);
  append_u64(out, zip::kZip64EndRecordTail);
  // Two 16-bit versions written as one value: made by, and needed to extract.
  append_u32(out, (45 << 16) | 45);
  append_u64(out, 0);  // disks
  append_u64(out, count);
  append_u64(out, count);
  append_u64(out, size);
  append_u64(out, offset);
  append_u32(out, zip::kZip64LocatorSignature);
  append_u32(out, 0);
  append_u64(out, record_offset);
  append_u32(out, 1);
  std::string end;
  append_u32(end, zip::kEndRecordSignature);
  append_u32(end, 0);
  // Both 16-bit entry counts at once, saturated; the next line does the same for the 32-bit
  // directory size and offset. A reader then has to take the values from the ZIP64 record.
  append_u32(end, 0xffffffff);
  append_u64(end, 0xffffffffffffffff);
  append_u16(end, 0);
  return out + end;
}

// `zip64` changes the central headers and end records, while the local headers keep their 32-bit
// sizes.
std::string build(const std::vector<RawEntry>& entries, bool zip64 = false) {
  std::string out, directory;
  for (const RawEntry& e : entries) {
    // The central header must be made before the local header is appended, because out.size() is
    // at this point the offset where that local header will start.
    directory += central_header(e, out.size(), zip64);
    out += local_header(e) + e.data + (e.descriptor ? data_descriptor(e) : "");
  }
  const std::uint64_t offset = out.size();
  out += directory;
  // After the directory is appended, out.size() is the position of the ZIP64 end record.
  if (zip64) return out + zip64_end_records(entries.size(), directory.size(), offset, out.size());
  return out + end_record(entries.size(), directory.size(), offset);
}

// The contents of every entry, or the first error.
std::expected<std::vector<std::string>, std::string> read_all(std::string_view bytes, const ZipLimits& limits = {}) {
  auto archive = ZipArchive::open(bytes, limits);
  if (!archive) return std::unexpected("open: " + archive.error());
  std::vector<std::string> contents;
  for (std::size_t i = 0; i < archive->entries().size(); ++i) {
    auto content = archive->read(i);
    if (!content) return std::unexpected("read: " + content.error());
    contents.push_back(std::move(*content));
  }
  return contents;
}

TEST(ZipReader, ListsAndReadsEntriesInDirectoryOrder) {
  const std::string bytes = build({entry("b.txt", "bravo"), entry("a/", ""),
                                   entry("a/c.xml", std::string(5000, 'c'), zip::kDeflate)});
  auto archive = ZipArchive::open(bytes);
  ASSERT_TRUE(archive) << archive.error();
  ASSERT_EQ(archive->entries().size(), 3u);
  const ZipEntry& c = archive->entries()[2];
  EXPECT_EQ(c.name, "a/c.xml");
  EXPECT_EQ(c.method, zip::kDeflate);
  EXPECT_EQ(c.uncompressed_size, 5000u);
  EXPECT_EQ(c.crc32, zip_crc32(std::string(5000, 'c')));
  EXPECT_TRUE(archive->entries()[1].is_directory());
  EXPECT_EQ(archive->find("a/c.xml"), 2u);
  EXPECT_EQ(archive->find("A/c.xml"), std::nullopt);
  EXPECT_EQ(*archive->read(0), "bravo");
  EXPECT_EQ(*archive->read(2), std::string(5000, 'c'));
  // 5 bytes from entry 0 and 5,000 from entry 2. Listing and finding entries adds nothing to the
  // total.
  EXPECT_EQ(archive->total_read(), 5005u);
  EXPECT_EQ(archive->read(3).error(), "no entry 3 in an archive of 3");
}

TEST(ZipReader, ReadsDataDescriptorsZip64AndComments) {
  RawEntry described = entry("word/document.xml", std::string(3000, 'w'), zip::kDeflate);
  described.descriptor = true;
  // Filled in by hand, since entry() needs a method that compress() can write and LZMA is not one.
  // The explicit length of 52 matters: the bytes contain zeros, at which a plain C string would
  // end.
  RawEntry lzma{.name = "l.txt",
                .data = std::string("\x09\x04\x05\x00\x5d\x00\x00\x80\x00\x00\x36\x1b\xca\xaa\xe8\x0a\x36\x37"
                                    "\x7a\xd6\x07\xef\x5c\xca\x6a\xc3\x4d\x09\x0d\x5e\x73\x84\xa1\x3d\x8e\xaf"
                                    "\xe7\xf5\x9c\x4a\x2b\x60\x73\x66\x30\xee\x52\xff\xfc\xe8\xc0\x00",
                                    52),
                .method = zip::kLzma,
                .flags = zip::kFlagLzmaEndMarker,
                .crc = 0x177d8dea,
                .size = 227};
  const std::vector<RawEntry> entries = {described, entry("x.bin", "xyz"), lzma};
  // A comment may hold anything, even an end record signature.
  std::string commented = build(entries);
  const std::string comment = "PK\x05\x06 not the end record";
  // The comment length is the last two bytes of the archive, low byte first. The 23 characters fit
  // into the low byte; a comment of 256 or more would need the high byte set as well.
  commented[commented.size() - 2] = static_cast<char>(comment.size());
  commented += comment;
  // The same entries three ways: plain, with ZIP64 fields, and with a trailing comment. The
  // contents must not depend on which.
  for (const std::string& bytes : {build(entries), build(entries, true), commented}) {
    const auto contents = read_all(bytes);
    ASSERT_TRUE(contents) << contents.error();
    EXPECT_EQ((*contents)[0], std::string(3000, 'w'));
    EXPECT_EQ((*contents)[1], "xyz");
    EXPECT_TRUE((*contents)[2].starts_with("lorem ipsum dolor sit amet, "));
  }
}

TEST(ZipReader, RefusesBrokenOrHostileArchives) {
  const std::string good = build({entry("a", "alpha"), entry("b", "bravo")});
  // The good archive has no comment, so its end record is exactly the last kEndRecordSize bytes.
  // The directory size and offset read from it let the cases below attach a new end record that is
  // wrong in one respect.
  const std::size_t end = good.size() - zip::kEndRecordSize;
  const std::uint32_t size = zip::load_u32(reinterpret_cast<const unsigned char*>(good.data()) + end + zip::kEndCentralSize);
  const std::uint32_t offset = zip::load_u32(reinterpret_cast<const unsigned char*>(good.data()) + end + zip::kEndCentralOffset);
  std::string long_comment = good;
  long_comment[long_comment.size() - 1] = 1;  // comment length 256, with no comment there
  RawEntry stray = entry("a", "alpha");
  // The directory says "a" and the local header says "b".
  stray.local_name = "b";
  RawEntry no_zip64 = entry("a", "alpha");
  // The saturated value promises a ZIP64 extra field, but build() is called without `zip64` and
  // writes none.
  no_zip64.size = zip::kSaturated32;
  // Entry "a" claims the bytes of entry "b", header and data, as part of its own data.
  RawEntry inner = entry("b", std::string(100, 'b'), zip::kDeflate);
  RawEntry outer = inner;
  outer.name = "a";
  // The outer entry keeps the method, CRC and size of the inner one, but its data is now a whole
  // local header plus data. The outer header takes 31 bytes (30 fixed, 1 for the name), so the
  // inner header starts at offset 31, inside the outer data.
  outer.data = local_header(inner) + inner.data;
  const std::string nested = local_header(outer) + outer.data;
  const std::string nested_directory =
      central_header(outer, 0) + central_header(inner, local_header(outer).size());
  const std::string overlapping = nested + nested_directory + end_record(2, nested_directory.size(), nested.size());
  const std::string shared_data = local_header(inner) + inner.data;
  // Two directory entries point at offset 0, where the one local header is named "b". The entry
  // for "a" therefore cannot match.
  const std::string shared_directory = central_header(inner, 0) + central_header(outer, 0);
  const std::string shared_header =
      shared_data + shared_directory + end_record(2, shared_directory.size(), shared_data.size());

  // Some cases also pin the order of checks. The 100,000-entry archive has an empty directory, yet
  // the error is about the limit, not about a directory too small for its count. In "directory
  // cut", 8 bytes are gone but the declared size and offset are unchanged, so the directory would
  // run 8 bytes into the end record.
  const struct {
    std::string_view what;
    std::string bytes;
    std::string_view error;
  } cases[] = {
      {"empty", "", "end of central directory record not found"},
      {"last byte cut", good.substr(0, good.size() - 1), "end of central directory record not found"},
      {"comment length past the end", long_comment, "end of central directory record not found"},
      {"directory cut", good.substr(0, end - 8) + end_record(2, size, offset),
       "central directory lies outside the archive"},
      {"count larger than the directory", good.substr(0, end) + end_record(3, size, offset),
       "central directory is too small for 3 entries"},
      {"count smaller than the directory", good.substr(0, end) + end_record(1, size, offset),
       "central directory size does not match its entries"},
      {"65,535 entries", end_record(65'535, 0, 0), "too many entries: 65535 (at most 20000)"},
      {"100,000 entries, ZIP64", zip64_end_records(100'000, 0, 0, 0), "too many entries: 100000 (at most 20000)"},
      {"name of 4097 bytes", build({entry(std::string(4097, 'n'), "")}), "entry 0 has a name longer than 4096 bytes"},
      {"local header names another entry", build({stray}), "local header of entry 'a' does not match the central directory"},
      {"saturated size without ZIP64", build({no_zip64}), "entry 'a' lacks its ZIP64 sizes"},
      {"repeated name", build({entry("a", "1"), entry("a", "2")}), "duplicate entry name 'a'"},
      {"nested entries", overlapping, "overlapping entries: 'a' and 'b'"},
      {"one local header for two names", shared_header,
       "local header of entry 'a' does not match the central directory"},
  };
  for (const auto& c : cases) {
    const auto archive = ZipArchive::open(c.bytes);
    ASSERT_FALSE(archive) << c.what;
    EXPECT_EQ(archive.error(), c.error) << c.what;
  }
}

// These faults lie in the contents or the declared properties of one entry, so open() has to
// succeed and read() has to report them.
TEST(ZipReader, ReadErrorsNameTheEntry) {
  RawEntry bad_crc = entry("a.txt", "alpha");
  // One flipped bit is enough, and it reaches both headers, which therefore still agree.
  bad_crc.crc ^= 1;
  RawEntry encrypted = entry("word/document.xml", "secret");
  encrypted.flags = zip::kFlagEncrypted;
  RawEntry unknown = entry("x", "data");
  // Set after entry() has stored the data, because compress() cannot produce method 99.
  unknown.method = 99;
  // 4 MiB of zeros that declare 1,000 bytes: decoding stops at the declared size.
  RawEntry bomb = entry("bomb", std::string(4 << 20, '\0'), zip::kDeflate);
  bomb.size = 1000;
  RawEntry short_data = entry("s", "short");
  short_data.size = 6;
  RawEntry huge = entry("huge", "tiny");
  // One byte above 256 MiB, which is 268,435,456. The data itself is 4 bytes, so the refusal has
  // to come from the declared size.
  huge.size = (256 << 20) + 1;
  RawEntry cut = entry("c", std::string(20'000, 'c') + "end", zip::kBzip2);
  // The compressed size in the headers follows the shortened data, so the archive's layout stays
  // valid and the next entry is found where it should be. The loss shows up in decoding.
  cut.data.resize(cut.data.size() / 2);
  // A line break and a byte outside ASCII in the name must appear escaped in the message.
  RawEntry name_bytes = entry(std::string("n\n\xff", 3), "x");
  name_bytes.crc ^= 1;

  const struct {
    RawEntry entry;
    std::string_view error;
  } cases[] = {
      {bad_crc, "entry 'a.txt' fails its CRC-32 check"},
      {encrypted, "entry 'word/document.xml' is encrypted"},
      {unknown, "entry 'x' uses unsupported compression method 99"},
      {bomb, "entry 'bomb' expands past its declared size of 1000 bytes"},
      {short_data, "entry 's' holds 5 bytes, not the declared 6"},
      {huge, "entry 'huge' is larger than the limit of 268435456 bytes"},
      {cut, "entry 'c': compressed data is truncated"},
      {name_bytes, "entry 'n\\x0A\\xFF' fails its CRC-32 check"},
  };
  for (const auto& c : cases) {
    const std::string bytes = build({c.entry, entry("next", "fine")});
    auto archive = ZipArchive::open(bytes);
    ASSERT_TRUE(archive) << archive.error();
    EXPECT_EQ(archive->read(0).error(), c.error);
    EXPECT_EQ(*archive->read(1), "fine");  // one bad entry spoils no other
  }
}

TEST(ZipReader, CountsEveryReadAgainstTheArchiveTotal) {
  const std::string bytes = build({entry("a", std::string(600, 'a'), zip::kDeflate), entry("b", std::string(600, 'b'))});
  // Two reads of 600 bytes make 1,200; a third would make 1,800 and is refused. The refused read
  // leaves the total at 1,200.
  auto archive = ZipArchive::open(bytes, ZipLimits{.max_total_size = 1500});
  ASSERT_TRUE(archive);
  EXPECT_TRUE(archive->read(0));
  EXPECT_TRUE(archive->read(0));  // reading again counts again
  EXPECT_EQ(archive->read(1).error(), "entry 'b' would take the archive past the limit of 1500 bytes in total");
  EXPECT_EQ(archive->total_read(), 1200u);
}

// One damaged byte anywhere, or a cut anywhere, must be refused or leave every name and
// content as it was; never a crash, never other content.
TEST(ZipReader, DamageIsRefusedOrHarmless) {
  const std::vector<RawEntry> entries = {entry("word/document.xml", "<w:document>text</w:document>", zip::kDeflate),
                                         entry("stored.txt", "plain"), entry("z.bin", "zstd data", zip::kZstd)};
  const std::string bytes = build(entries);
  const auto original = read_all(bytes);
  ASSERT_TRUE(original);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Flips the lowest bit, the highest bit, and then all eight bits of the byte.
    for (const unsigned char mask : {0x01, 0x80, 0xff}) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(damaged[i] ^ mask);
      const auto contents = read_all(damaged);
      if (contents) {
        EXPECT_EQ(*contents, *original) << "byte " << i;
      }
      // Opened separately because read_all() returns contents without names. This also checks the
      // names when the directory opens but a read fails.
      auto archive = ZipArchive::open(damaged);
      if (archive) {
        for (std::size_t e = 0; e < archive->entries().size(); ++e) {
          EXPECT_EQ(archive->entries()[e].name, entries[e].name) << "byte " << i;
        }
      }
    }
    // Here i is smaller than the full size, so these are the proper prefixes, starting with the
    // empty one. None of them may open.
    EXPECT_FALSE(ZipArchive::open(std::string_view(bytes).substr(0, i))) << "cut at " << i;
  }
}

// Binary mode keeps the bytes free of newline translation. A file that cannot be opened gives an
// empty string, which the test then sees as an archive without an end record.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ZipReader, ReadsEveryEntryOfRealDocuments) {
  const std::filesystem::path corpus = ZERAV_CORPUS_DIR;
  // A machine without the corpus skips the test instead of failing it. If the corpus is there, its
  // three subdirectories must be too, as directory_iterator throws on a missing one.
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  int files = 0;
  for (const char* kind : {"docx", "xlsx", "pptx"}) {
    for (const auto& file : std::filesystem::directory_iterator(corpus / kind)) {
      const std::string bytes = file_bytes(file.path());
      const auto contents = read_all(bytes);
      // The one file expected to fail. It has to be refused by open(), and it does not count
      // towards `files`.
      if (file.path().filename() == "truncated.docx") {
        EXPECT_EQ(contents.error(), "open: end of central directory record not found");
        continue;
      }
      ASSERT_TRUE(contents) << file.path() << ": " << contents.error();
      EXPECT_FALSE(contents->empty()) << file.path();
      ++files;
    }
  }
  // Without this, a corpus of empty directories would pass having checked nothing.
  EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace zerav
