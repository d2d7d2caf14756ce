/*
 * Checks sign_body against known HMAC-SHA-256 results written as 64 lower-case hex digits. key_of
 * turns a secret into a SigningKey, and sign runs sign_body with it over one body. The first test
 * takes a new key for each vector and covers key lengths on both sides of the hash's 64-byte
 * block; the second signs several bodies with one key and expects the same digests as from a new
 * one.
 */
#include <gtest/gtest.h>

#include "forward/forwarder.hpp"

namespace orvane::forward {
namespace {

// The buffer starts as question marks, which are no hex digits, so a character that sign_body
// leaves unwritten fails the comparison.
std::string sign(SigningKey& key, std::string_view body) {
  std::string out(kSignatureLength, '?');
  sign_body(key, body, std::span<char, kSignatureLength>(out.data(), kSignatureLength));
  return out;
}

SigningKey key_of(std::string_view secret) {
  auto key = SigningKey::new_(secret);
  // EXPECT, because the ASSERT macros return without a value and so do not compile in a function
  // that returns a key.
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

TEST(Signature, Rfc4231AndKeyLengthCases) {
  std::string key4;
  // Bytes 0x01 to 0x19, 25 in all.
  for (char c = 1; c <= 25; ++c) key4.push_back(c);
  // Counting bytes from 0x40: 64 of them are used as the key directly, 65 are hashed first.
  std::string key64, key65;
  for (int i = 0; i < 64; ++i) key64.push_back(static_cast<char>(0x40 + i));
  // The byte 0x80 carries on the count (0x40 + 64) and takes the key one past the block size.
  key65 = key64 + '\x80';
  struct Case {
    const char* name;
    std::string key;
    std::string body;
    const char* hex;
  };
  // Case 5 of the RFC is absent: its result is cut to 128 bits, while these are compared at full
  // length.
  const Case cases[] = {
      {"RFC 4231 case 1", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"RFC 4231 case 2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"RFC 4231 case 3", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"RFC 4231 case 4", key4, std::string(50, '\xcd'),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"RFC 4231 case 6 (131-byte key)", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"RFC 4231 case 7 (131-byte key)", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"64-byte key, used directly", key64, R"({"ts":1})",
       "bca7f0f10c02c67d189e459264e5c3aefe404a24e81c8eceb157f502a1e4e7dc"},
      // Equal to HMAC under SHA-256(key65) = the standard's rule for long keys.
      {"65-byte key, hashed first", key65, R"({"ts":1})",
       "1612c67574083d5ba1282c90d0411fd03ea299a14cdbb0eb6a4cae0e4b2a657a"},
      {"empty key", "", R"({"ts":1})",
       "64e7fb929f8ed590286a46218b55712c887d87d435153e39479b5b002c1b5836"},
      {"empty key and body", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SigningKey key = key_of(c.key);
    EXPECT_EQ(sign(key, c.body), c.hex) << c.name;
  }
}

TEST(Signature, ReusedKeyStartsAfreshForEveryBody) {
  // The key is only re-initialised between bodies; state left from a body would show here.
  const std::pair<std::string, std::string> cases[] = {
      {"Jefe", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"", "64e7fb929f8ed590286a46218b55712c887d87d435153e39479b5b002c1b5836"},
  };
  for (const auto& [secret, hex] : cases) {
    // Pairs each secret with the body that its digest in the first test belongs to.
    const std::string body = secret.empty() ? R"({"ts":1})" : "what do ya want for nothing?";
    SigningKey key = key_of(secret);
    (void)sign(key, "an earlier body of another length");
    // This signature follows a body of another length, the next one follows the same body.
    EXPECT_EQ(sign(key, body), hex) << secret;
    EXPECT_EQ(sign(key, body), hex) << secret;
  }
}

}  // namespace
}  // namespace orvane::forward
