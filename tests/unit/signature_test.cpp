// The signature facility against fixed vectors, the same table in both
// builds (OpenSSL natively, CNG under Wine). The keys and signatures were
// made once with `openssl` for these tests and are no one's keys.
#include "platform/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_keys.h"

namespace {

using namespace test_keys;

// The trailing newline is part of the signed bytes. Any edit here invalidates both signature
// vectors below, and one case relies on exactly this by ending the text in \r\n instead.
const char kMessage[] = "QM-TAVO signature test vector\n";

// This and the next two are whole PEM blocks, so the refusal table expects an error that names the
// kind of key and not one about the encoding.
const char kEd25519[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA1Supcslc65b5jePM0FcTjq5CAVpDM880Ql1CXuoDZk4=\n"
    "-----END PUBLIC KEY-----\n";
const char kRsa[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDGGPny230MiMg8JImo6KvcBC8C\n"
    "/CsOBg/es/bbq2aRRazje0nJ6NR6YzS/JqlrCaZv0DhLkGRsjfK2wzALVLkIlqgu\n"
    "AYMqV2teNi7BptQaRjwBOeNOuuwjX8AmU0N4b6+YONnerOtiKLBwIG7g1hdfGlah\n"
    "NuIKvci7wXQLuhKtkQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
// Also an elliptic curve key, so it is the curve and not the key type that must get it refused.
const char kP384[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEDcjj5H3Sv4uTEHKxt3m3+z970kDS/kg8\n"
    "MjWEGbAscZf1RRVsxcpzXTOtH5hfr/1q8LiXiLpOiSTazkZHjx5gIgu5ebxgtkut\n"
    "hLIhBQG+2qugAQBCovqlP2yVl9J09sId\n"
    "-----END PUBLIC KEY-----\n";
// `openssl dgst -sha256 -sign` of kMessage with key 1: r and s of 33 bytes
// (a leading zero), and one whose s has only 31.
const char kSignature[] =
    "3046022100f67f35b0d7bb2a8f1470bfd36e07fb82f1539315c91b72bd4f73699cea73ac50022100e978abcb55d03189c0dc52420337a30af"
    "ee093ae54662bc3c815ed7350826757";
// Starts 30 43 02 20 03 and later 02 1f 66: both integers have a first byte below 0x80, so neither
// takes a sign byte, and 2 + 32 + 2 + 31 gives the outer length 67, 0x43.
const char kShortSignature[] =
    "3043022003db5b3c6900d1acff95493fa8a1b8652f9e2f033166c08d7281f14d3731eedd021f66306c8d160113d95671d301a2caeb045776a9"
    "8d954eaca8f3c171a15b3af5";

// Writes one unbroken line however long the input is, so the keys built with it also show that the
// loader takes PEM without the usual line wrapping. Empty input gives empty text.
std::string Base64(const std::vector<std::uint8_t>& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Packs up to three bytes into 24 bits, with absent bytes counted as zero: 30 59 30 becomes
    // 0x305930, whose four groups of six bits are 12, 5, 36 and 48, or "MFkw".
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0) |
                            (i + 2 < bytes.size() ? bytes[i + 2] : 0);
    text += kAlphabet[(n >> 18) & 63];
    text += kAlphabet[(n >> 12) & 63];
    // A group short of bytes is padded to four characters. The 91 bytes of Key1Der are 30 full
    // groups and one byte over, so their text is 124 characters long and ends in "==".
    text += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return text;
}

// The label goes in unchecked and the bytes need not match it, which lets the refusal table wrap a
// key as a certificate.
std::string Pem(const char* label, const std::vector<std::uint8_t>& der) {
  return std::string("-----BEGIN ") + label + "-----\n" + Base64(der) + "\n-----END " + label + "-----\n";
}

// Key 1's DER SubjectPublicKeyInfo, as openssl writes it.
std::vector<std::uint8_t> Key1Der() {
  // Offsets the tests edit: 1 is the outer length (0x59, 89 bytes after it), 24 the bit string's
  // length (0x42), 26 the point's form (04, uncompressed). X fills 27 to 58 and Y 59 to 90, so
  // changing the last byte moves the point off the curve.
  return FromHex("3059301306072a8648ce3d020106082a8648ce3d03010703420004"
                 "82922afa671bf18687f0033f500aaf7f45cc8eb168d3b591a689d0c37a3dc057"
                 "5084daff5266e08f9052569c5932dcb903c903a9d9d0ede958d7daf8c554726d");
}

// Key 1 as `openssl pkey -ec_conv_form compressed` and `-ec_param_enc explicit` write it.
const char kKey1Compressed[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MDkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDIgADgpIq+mcb8YaH8AM/UAqvf0XMjrFo\n"
    "07WRponQw3o9wFc=\n"
    "-----END PUBLIC KEY-----\n";
// The same key with its curve spelled out as numbers instead of named by an identifier. The loader
// must refuse it even though the numbers describe the accepted curve.
const char kKey1Explicit[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBSzCCAQMGByqGSM49AgEwgfcCAQEwLAYHKoZIzj0BAQIhAP////8AAAABAAAA\n"
    "AAAAAAAAAAAA////////////////MFsEIP////8AAAABAAAAAAAAAAAAAAAA////\n"
    "///////////8BCBaxjXYqjqT57PrvVV2mIa8ZR0GsMxTsPY7zjw+J9JgSwMVAMSd\n"
    "NgiG5wSTamZ44ROdJreBn36QBEEEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5\n"
    "RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9QIhAP////8AAAAA\n"
    "//////////+85vqtpxeehPO5ysL8YyVRAgEBA0IABIKSKvpnG/GGh/ADP1AKr39F\n"
    "zI6xaNO1kaaJ0MN6PcBXUITa/1Jm4I+QUlacWTLcuQPJA6nZ0O3pWNfa+MVUcm0=\n"
    "-----END PUBLIC KEY-----\n";

// Hashes the text in a single Update. Feeding a hash in several parts is tested separately with
// the million 'a'.
platform::Digest DigestOf(const std::string& text) {
  platform::Sha256 hash;
  hash.Update(text.data(), text.size());
  return hash.Finish();
}

TEST(Sha256, KnownVectorsAndPartsAsTheyCome) {
  EXPECT_EQ(platform::Hex(DigestOf("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::Hex(DigestOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The padding spills into a second block.
  EXPECT_EQ(platform::Hex(DigestOf("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A whole block, and the longest message whose padding fits its own block.
  EXPECT_EQ(platform::Hex(DigestOf(std::string(64, 'x'))),
            "7ce100971f64e7001e8fe5a51973ecdfe1ced42befe7ee8d5fd6219506b5393c");
  // 55 bytes, the 0x80 marker and the 8-byte bit length make exactly 64. One byte more would need
  // a second block.
  EXPECT_EQ(platform::Hex(DigestOf(std::string(55, 'y'))),
            "fb66d40c3bfff05b0d5af8612d0abfbfacc6f5f26c330bc7ad634f1f44bc20ad");
  // A million 'a', given in parts of uneven sizes.
  platform::Sha256 hash;
  // 999 is 15 blocks of 64 and 39 bytes over, so the parts keep ending at different places inside
  // a block and the hash has to carry the remainder between calls.
  const std::string part(999, 'a');
  std::size_t given = 0;
  // Runs 1001 times and stops at 999999 bytes, since another whole part would pass the million.
  while (given + part.size() <= 1000000) {
    hash.Update(part.data(), part.size());
    given += part.size();
  }
  // One byte is left. The loop ends only when less than a whole part remains, so this never reads
  // beyond the part.
  hash.Update(part.data(), 1000000 - given);
  EXPECT_EQ(platform::Hex(hash.Finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(TrustedKeys, FingerprintsAreTheSha256OfEachKeysDer) {
  platform::TrustedKeys keys;
  std::string error;
  // The comment line ahead of the first block must be skipped. Stopping here on failure keeps the
  // fingerprints below from being asked of an empty set.
  ASSERT_TRUE(keys.Load(std::string("# the site's makers\n") + kKey1 + "\n" + kKey2, error)) << error;
  ASSERT_EQ(keys.size(), 2u);
  // Keys keep the order of the file, so an index here is the position of the block.
  EXPECT_EQ(keys.Fingerprint(0), kKey1Fingerprint);
  EXPECT_EQ(keys.Fingerprint(1), kKey2Fingerprint);
}

TEST(TrustedKeys, AKeysFileWithoutAGoodKeyIsRefused) {
  // The last field is a piece of the expected error, not all of it. Rewording a loader message
  // breaks the case if that piece goes.
  const struct {
    const char* name;
    std::string pem;
    const char* says;
  } cases[] = {
      {"empty", "", "no public key"},
      {"text without a key", "hello\n", "no public key"},
      {"Ed25519", kEd25519, "Ed25519"},
      {"RSA", kRsa, "RSA"},
      {"P-384", kP384, "another curve"},
      {"a good key, then an RSA one", std::string(kKey1) + kRsa, "RSA"},
      {"a damaged key", std::string(kKey1).replace(40, 8, "AAAAAAAA"), "not ECDSA over P-256"},
      {"a key cut short", std::string(kKey1).replace(60, 20, ""), "cannot be read"},
      {"a point off the curve", Pem("PUBLIC KEY", [] { auto d = Key1Der(); d.back() ^= 1; return d; }()),
       "not on the curve"},
      {"a compressed point", kKey1Compressed, "compressed"},
      {"a compressed point of an even y", Pem("PUBLIC KEY", [] {
         auto d = Key1Der();  // 30 59 ... 03 42 00 04 X Y as 30 39 ... 03 22 00 02 X
         // Dropping Y takes 32 from both lengths, 0x59 to 0x39 and 0x42 to 0x22. Form 02 stands
         // for an even y, while the openssl-made key above has form 03, so both compressed forms
         // are covered.
         d[1] = 0x39, d[24] = 0x22, d[26] = 0x02;
         // Y is the last 32 bytes, so cutting the tail leaves the header and X untouched.
         d.resize(d.size() - 32);
         return d;
       }()),
       "compressed"},
      {"explicit curve parameters", kKey1Explicit, "explicit"},
      // Blocks that are no trusted key are refused, never skipped.
      {"an RSA PUBLIC KEY block beside a good key",
       std::string(kKey1) + Pem("RSA PUBLIC KEY", FromHex("300602010302010f")), "BEGIN RSA PUBLIC KEY----- (block 2)"},
      {"a good key, then one that is not base64",
       std::string(kKey1) + "-----BEGIN PUBLIC KEY-----\nMFk*\n-----END PUBLIC KEY-----\n", "not base64 (block 2)"},
      {"a private key beside a good key", std::string(kKey1) + kKey1Private, "a private key"},
      {"a certificate", Pem("CERTIFICATE", Key1Der()), "another kind"},
      {"a block without its end", "-----BEGIN PUBLIC KEY-----\nMFkw\n", "without its end"},
      {"not base64", "-----BEGIN PUBLIC KEY-----\nMFk*\n-----END PUBLIC KEY-----\n", "not base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, so no key or error text from an earlier one can affect the result.
    platform::TrustedKeys keys;
    std::string error;
    EXPECT_FALSE(keys.Load(c.pem, error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// One key has one name in both builds, as `openssl pkey -pubin -outform DER`
// names it: lengths in long form and bytes after the key change nothing.
TEST(TrustedKeys, OneKeyHasOneNameHoweverItsDerIsWritten) {
  std::vector<std::uint8_t> longForm = Key1Der();
  longForm[1] = 0x59;
  // The header becomes 30 81 59: 0x81 announces one length byte. Strict DER would demand the short
  // form for 89, but the loader accepts this one.
  longForm.insert(longForm.begin() + 1, 0x81);
  std::vector<std::uint8_t> longestForm = Key1Der();  // the length in four bytes, the most we read
  // Goes in ahead of the old length byte, which becomes the last of the four: 30 84 00 00 00 59,
  // still 89.
  longestForm.insert(longestForm.begin() + 1, {0x84, 0x00, 0x00, 0x00});
  std::vector<std::uint8_t> trailing = Key1Der();
  // The outer length stays 89, so these three bytes lie outside the key.
  trailing.insert(trailing.end(), {0x00, 0x01, 0x02});
  for (const auto& der : {Key1Der(), longForm, longestForm, trailing}) {
    SCOPED_TRACE(platform::Hex(der.data(), der.size()));
    platform::TrustedKeys keys;
    std::string error;
    ASSERT_TRUE(keys.Load(Pem("PUBLIC KEY", der), error)) << error;
    // The inputs differ in their bytes, so the name cannot be a hash of the input as given; it has
    // to match that of the plain 91-byte form.
    EXPECT_EQ(keys.Fingerprint(0), kKey1Fingerprint);
    EXPECT_EQ(keys.Verify(DigestOf(kMessage), FromHex(kSignature)), kKey1Fingerprint);
  }
  std::vector<std::uint8_t> fiveBytes = Key1Der();  // one length byte past them: no key
  // 30 85 00 00 00 00 59 still says 89, so the number of length bytes is what gets it refused, not
  // the value.
  fiveBytes.insert(fiveBytes.begin() + 1, {0x85, 0x00, 0x00, 0x00, 0x00});
  platform::TrustedKeys keys;
  std::string error;
  EXPECT_FALSE(keys.Load(Pem("PUBLIC KEY", fiveBytes), error));
}

TEST(TrustedKeys, KeepsOnlyTheKeysBothSetsHold) {
  platform::TrustedKeys policy, given;
  std::string error;
  ASSERT_TRUE(policy.Load(std::string(kKey1) + kKey2, error)) << error;
  ASSERT_TRUE(given.Load(kKey2, error)) << error;
  // Changes the set in place. Key 2 moves from index 1 to index 0, so indexes taken before this
  // call no longer hold.
  policy.KeepOnlyThoseIn(given);
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_EQ(policy.Fingerprint(0), kKey2Fingerprint);
  EXPECT_EQ(policy.Verify(DigestOf(kMessage), FromHex(kSignature)), "") << "key 1 is no longer trusted";
}

// Only the DER form verifies, in both builds: what OpenSSL refuses, CNG is never given.
TEST(TrustedKeys, OnlyAStrictDerSignatureVerifies) {
  platform::TrustedKeys keys;
  std::string error;
  ASSERT_TRUE(keys.Load(kKey1, error)) << error;
  const platform::Digest digest = DigestOf(kMessage);
  const std::string good = kSignature;                 // 30 46 02 21 00 f6.. 02 21 00 e9..
  // Positions count hex digits, two to a byte. The header 30 46 02 21 00 takes 10, r takes 64,
  // then 02 21 00 takes 6, which puts s at 80. Both are cut without their sign byte.
  const std::string r = good.substr(10, 64), s = good.substr(80, 64);
  // Cases are kept as hex so that the encoding can be edited as text. With a leading zero too
  // many, 30 46 02 21 00 f6 becomes 30 47 02 22 00 00 f6: the same number, with both lengths
  // raised to match, yet refused.
  const struct {
    const char* name;
    std::string hex;
    bool verifies;
  } cases[] = {
      {"as signed", good, true},
      {"one byte after it", good + "00", false},
      {"16 bytes after it", good + std::string(32, 'a'), false},
      {"the signature twice", good + good, false},
      {"the outer length in long form", "308146" + good.substr(4), false},
      {"r with a leading zero too many", "3047022200" + good.substr(8), false},
      {"r without its sign byte", "30450220" + r + "022100" + s, false},
      {"r's length in long form", "3047028121" + good.substr(8), false},
      {"s padded to 32 bytes", std::string(kShortSignature).substr(0, 72) + "022000" +
                                   std::string(kShortSignature).substr(76),
       false},
      {"r zero", "3026020100022100" + s, false},
      {"r negative", "3026020180022100" + s, false},
      {"r at the group's order", "3045022100ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551022100" + s,
       false},
      {"an integer of another tag", "30460a2100" + good.substr(10), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(keys.Verify(digest, FromHex(c.hex)), c.verifies ? kKey1Fingerprint : "");
  }
}

TEST(TrustedKeys, VerifiesOnlyTheSignatureOfThisPackageByATrustedKey) {
  platform::TrustedKeys both, other;
  std::string error;
  // The signer is put second, so Verify has to go on past a key that does not match and return the
  // fingerprint of the one that does.
  ASSERT_TRUE(both.Load(std::string(kKey2) + kKey1, error)) << error;
  ASSERT_TRUE(other.Load(kKey2, error)) << error;
  const platform::Digest digest = DigestOf(kMessage);
  const std::vector<std::uint8_t> good = FromHex(kSignature);
  std::vector<std::uint8_t> flipped = good;
  // The fifth byte from the end lies inside s, so the DER stays well formed and the refusal must
  // come from the signature check itself.
  flipped[flipped.size() - 5] ^= 0x01;
  const struct {
    const char* name;
    // A reference, so both sets must outlive the table; they are declared before it in this test.
    const platform::TrustedKeys& keys;
    platform::Digest digest;
    std::vector<std::uint8_t> signature;
    const char* signer;  // empty: refused
  } cases[] = {
      {"good, second of two keys", both, digest, good, kKey1Fingerprint},
      {"a short s", both, digest, FromHex(kShortSignature), kKey1Fingerprint},
      {"the package changed after signing", both, DigestOf("QM-TAVO signature test vector\r\n"), good, ""},
      {"signed by a key not trusted", other, digest, good, ""},
      {"one bit of the signature changed", both, digest, flipped, ""},
      {"empty", both, digest, {}, ""},
      {"truncated", both, digest, std::vector<std::uint8_t>(good.begin(), good.end() - 10), ""},
      {"garbage", both, digest, FromHex("00112233445566778899aabbccddeeff"), ""},
      {"a DER sequence of other things", both, digest, FromHex("3006020101020102"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.keys.Verify(c.digest, c.signature), c.signer);
  }
}

TEST(SignDigest, SignsWhatTheKeysVerifyNativelyAndSaysWhyNotOnWindows) {
  platform::TrustedKeys keys;
  std::string error;
  ASSERT_TRUE(keys.Load(kKey1, error)) << error;
  const platform::Digest digest = DigestOf(kMessage);
  std::vector<std::uint8_t> signature;
#ifdef _WIN32
  // Signing is not offered in this build: the call must fail even with a good private key, and the
  // error must point to the native one.
  EXPECT_FALSE(platform::SignDigest(kKey1Private, digest, signature, error));
  EXPECT_NE(error.find("native"), std::string::npos) << error;
#else
  ASSERT_TRUE(platform::SignDigest(kKey1Private, digest, signature, error)) << error;
  // Checked by verifying and not against the fixed vector, because ECDSA normally draws a fresh
  // random number and the bytes then differ from run to run.
  EXPECT_EQ(keys.Verify(digest, signature), kKey1Fingerprint);
  EXPECT_FALSE(platform::SignDigest(kKey1, digest, signature, error)) << "a public key signs nothing";
#endif
}

}  // namespace
