/*
 * Checks sealing and opening against published vectors, then checks what open and seal must
 * refuse. The vectors are hex text, which the hex helper turns into raw bytes for the calls. The
 * refusal tests cover altered bytes, a wrong key, nonce or associated data, and wrong sizes, each
 * with the exact error expected. A last test covers the random source, where only length and
 * difference can be checked.
 */
#include "daemon/gcm_siv.h"

#include <gtest/gtest.h>

#include <string>

namespace zerav {
namespace {

// Reads two digits at a time, so "0200" gives the bytes 2 and 0. A lone last digit is ignored, and
// an empty text gives an empty string, which the vectors use for absent data.
std::string hex(std::string_view digits) {
  std::string out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(digits.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// One case, all fields in hex. sealed is 32 digits longer than plaintext, for the 16 tag bytes.
struct Vector {
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* sealed;  // ciphertext followed by the tag
};

// 64 digits give the 32 bytes that seal and open accept as a key, and the 24 below give the 12 of
// a nonce.
constexpr const char* kKey1 = "0100000000000000000000000000000000000000000000000000000000000000";
constexpr const char* kNonce3 = "030000000000000000000000";

// AEAD_AES_256_GCM_SIV test vectors of RFC 8452, appendix C.2 (with and without
// associated data) and C.3 (counter wrap).
const Vector kVectors[] = {
    {kKey1, kNonce3, "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
    {kKey1, kNonce3, "", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
    {kKey1, kNonce3, "", "010000000000000000000000", "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
    {kKey1, kNonce3, "", "01000000000000000000000000000000",
     "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
    {kKey1, kNonce3, "", "0100000000000000000000000000000002000000000000000000000000000000",
     "4a6a9db4c8c6549201b9edb53006cba821ec9cf850948a7c86c68ac7539d027fe819e63abcd020b006a976397632eb5d"},
    {kKey1, kNonce3, "",
     "010000000000000000000000000000000200000000000000000000000000000003000000000000000000000000000000",
     "c00d121893a9fa603f48ccc1ca3c57ce7499245ea0046db16c53c7c66fe717e39cf6c748837b61f6ee3adcee17534ed5"
     "790bc96880a99ba804bd12c0e6a22cc4"},
    {kKey1, kNonce3, "",
     "01000000000000000000000000000000020000000000000000000000000000000300000000000000000000000000000004"
     "000000000000000000000000000000",
     "c2d5160a1f8683834910acdafc41fbb1632d4a353e8b905ec9a5499ac34f96c7e1049eb080883891a4db8caaa1f99dd0"
     "04d80487540735234e3744512c6f90ce112864c269fc0d9d88c61fa47e39aa08"},
    {kKey1, kNonce3, "01", "0200000000000000", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
    {kKey1, kNonce3, "01", "020000000000000000000000", "163d6f9cc1b346cd453a2e4cc1a4a19ae800941ccdc57cc8413c277f"},
    {kKey1, kNonce3, "01", "02000000000000000000000000000000",
     "c91545823cc24f17dbb0e9e807d5ec17b292d28ff61189e8e49f3875ef91aff7"},
    {kKey1, kNonce3, "01", "0200000000000000000000000000000003000000000000000000000000000000",
     "07dad364bfc2b9da89116d7bef6daaaf6f255510aa654f920ac81b94e8bad365aea1bad12702e1965604374aab96dbbc"},
    {kKey1, kNonce3, "010000000000000000000000", "02000000", "22b3f4cd1835e517741dfddccfa07fa4661b74cf"},
    {kKey1, kNonce3, "010000000000000000000000000000000200", "0300000000000000000000000000000004000000",
     "43dd0163cdb48f9fe3212bf61b201976067f342bb879ad976d8242acc188ab59cabfe307"},
    {kKey1, kNonce3, "0100000000000000000000000000000002000000", "030000000000000000000000000000000400",
     "462401724b5ce6588d5a54aae5375513a075cfcdf5042112aa29685c912fc2056543"},
    {"e66021d5eb8e4f4066d4adb9c33560e4f46e44bb3da0015c94f7088736864200", "e0eaf5284d884a0e77d31646", "", "",
     "169fbb2fbf389a995f6390af22228a62"},
    {"bae8e37fc83441b16034566b7a806c46bb91c3c5aedb64a6c590bc84d1a5e269", "e4b47801afc0577e34699b9e",
     "4fbdc66f14", "671fdd", "0eaccb93da9bb81333aee0c785b240d319719d"},
    {"a44102952ef94b02b805249bac80e6f61455bfac8308a2d40d8c845117808235", "5c9e940fea2f582950a70d5a",
     "0da55210cc1c1b0abde3b2f204d1e9f8b06bc47f", "1db2316fd568378da107b52b",
     "8dbeb9f7255bf5769dd56692404099c2587f64979f21826706d497d5"},
    {"3c535de192eaed3822a2fbbe2ca9dfc88255e14a661b8aa82cc54236093bbc23", "688089e55540db1872504e1c",
     "734320ccc9d9bbbb19cb81b2af4ecbc3e72834321f7aa0f70b7282b4f33df23f167541",
     "ced532ce4159b035277d4dfbb7db62968b13cd4eec",
     "626660c26ea6612fb17ad91e8e767639edd6c9faee9d6c7029675b89eaf4ba1ded1a286594"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "000000000000000000000000000000004db923dc793ee6497c76dcc03a98e108",
     "f3f80f2cf0cb2dd9c5984fcda908456cc537703b5ba70324a6793a7bf218d3eaffffffff000000000000000000000000"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "eb3640277c7ffd1303c7a542d02d3e4c0000000000000000",
     "18ce4f0b8cb4d0cac65fea8f79257b20888e53e72299e56dffffffff000000000000000000000000"},
};

TEST(GcmSiv, SealsAndOpensTheRfcVectors) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.sealed);
    // The hex results are temporaries that the views point into; they last until the full
    // expression ends, and the returned string owns its bytes.
    const auto sealed = gcm_siv::seal(hex(v.key), hex(v.nonce), hex(v.plaintext), hex(v.aad));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*sealed, hex(v.sealed));
    // Opens the table's bytes, not those just sealed, so a mistake shared by both directions
    // cannot cancel out.
    const auto opened = gcm_siv::open(hex(v.key), hex(v.nonce), hex(v.sealed), hex(v.aad));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, hex(v.plaintext));
  }
}

TEST(GcmSiv, RefusesEveryAlteredByteAndTheWrongContext) {
  // This vector has 48 bytes of plaintext and no associated data, so sealed has 64 bytes: the loop
  // alters ciphertext at 0 to 47 and the tag at 48 to 63.
  const auto& v = kVectors[5];
  const std::string key = hex(v.key), nonce = hex(v.nonce), sealed = hex(v.sealed);
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string altered = sealed;
    // Flipping one bit changes the byte whatever its value; a fixed replacement could match the
    // byte already there.
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    EXPECT_EQ(gcm_siv::open(key, nonce, altered), std::unexpected(gcm_siv::Error::Authentication)) << i;
  }
  std::string other_key = key;
  // The last byte of this key is 0, so writing 1 does change it, and the same holds for the nonce
  // below.
  other_key[31] = '\x01';
  std::string other_nonce = nonce;
  other_nonce[11] = '\x01';
  EXPECT_EQ(gcm_siv::open(other_key, nonce, sealed), std::unexpected(gcm_siv::Error::Authentication));
  EXPECT_EQ(gcm_siv::open(key, other_nonce, sealed), std::unexpected(gcm_siv::Error::Authentication));
  // The vector was sealed without associated data. The tag covers that data though sealed does not
  // carry it, so adding some must fail.
  EXPECT_EQ(gcm_siv::open(key, nonce, sealed, "aad"), std::unexpected(gcm_siv::Error::Authentication));
}

TEST(GcmSiv, RefusesMalformedInputs) {
  const std::string key(32, 'k'), nonce(12, 'n');
  // One byte short of a tag. open tests this before the key and nonce.
  EXPECT_EQ(gcm_siv::open(key, nonce, std::string(15, 's')), std::unexpected(gcm_siv::Error::Truncated));
  EXPECT_EQ(gcm_siv::seal(std::string(16, 'k'), nonce, "x"), std::unexpected(gcm_siv::Error::BadKeySize));
  EXPECT_EQ(gcm_siv::seal(key, std::string(16, 'n'), "x"), std::unexpected(gcm_siv::Error::BadNonceSize));
  // 16 bytes pass the length check as an empty text with its tag, so it is the nonce that is
  // refused.
  EXPECT_EQ(gcm_siv::open(key, std::string(8, 'n'), std::string(16, 's')),
            std::unexpected(gcm_siv::Error::BadNonceSize));
}

TEST(GcmSiv, RandomBytesHaveTheAskedLengthAndDiffer) {
  // 300 is over the 256 bytes fetched per call, so random_bytes needs a second round for the
  // remaining 44.
  const auto a = gcm_siv::random_bytes(300), b = gcm_siv::random_bytes(300);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 300u);
  EXPECT_NE(*a, *b);
  // Asking for zero bytes succeeds with an empty string, as the fetching loop never starts.
  EXPECT_EQ(gcm_siv::random_bytes(0), std::string());
}

}  // namespace
}  // namespace zerav
