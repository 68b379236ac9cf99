// What the signature backends share: the strict parsing of keys and
// signatures, the fingerprints, and the trusted keys themselves.
#include "platform/signature.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// --- P-256 arithmetic, only as much as checking a point needs ---------------

// A number below 2^256 as eight 32-bit limbs, least significant first.
using Number = std::array<std::uint32_t, 8>;

// The words are taken from the end of the 32 bytes: i = 0 reads bytes 28 to 31 into n[0], the
// least significant limb, and i = 7 reads bytes 0 to 3 into n[7]. The caller must supply 32
// readable bytes; the value is not checked against the prime or the order here.
Number FromBigEndian(const std::uint8_t* bytes) {
  Number n{};
  for (std::size_t i = 0; i < 8; ++i) {
    const std::uint8_t* b = bytes + 28 - 4 * i;
    n[i] = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  }
  return n;
}

const std::uint8_t kPrimeBytes[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const std::uint8_t kCurveBBytes[32] = {0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd,
                                       0x55, 0x76, 0x98, 0x86, 0xbc, 0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53,
                                       0xb0, 0xf6, 0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b};
// The order of the group: r and s lie below it.
const std::uint8_t kOrderBytes[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                      0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// The scan starts at the top limb because the first difference from there decides, whatever the
// lower limbs hold.
int Compare(const Number& a, const Number& b) {
  for (int i = 7; i >= 0; --i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

// a - b, with a >= b (or a + 2^256 - b when a carry was lost above).
Number Subtract(const Number& a, const Number& b) {
  Number d{};
  std::uint64_t borrow = 0;
  for (int i = 0; i < 8; ++i) {
    // The sum needs 64 bits: with b[i] = 0xffffffff and a borrow of 1 it is 2^32, which would wrap
    // to 0 in 32 bits and lose the borrow for the next limb.
    const std::uint64_t take = std::uint64_t{b[i]} + borrow;
    d[i] = static_cast<std::uint32_t>(std::uint64_t{a[i]} - take);
    borrow = std::uint64_t{a[i]} < take ? 1 : 0;
  }
  return d;
}

// (a + b) mod p, with a and b below p.
Number AddModP(const Number& a, const Number& b, const Number& p) {
  Number s{};
  std::uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const std::uint64_t t = std::uint64_t{a[i]} + b[i] + carry;
    s[i] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  // Both terms are below p, so the sum is below 2p and one subtraction is enough. After a carry, s
  // is the sum less 2^256, and the borrow Subtract drops at its end cancels that. In four bits
  // with p = 13: 12 + 12 leaves s = 8 and a carry, and 8 - 13 wraps to 11, which is 24 - 13.
  if (carry != 0 || Compare(s, p) >= 0) s = Subtract(s, p);
  return s;
}

// (a * b) mod p by doubling and adding, bit by bit from the top.
Number MultiplyModP(const Number& a, const Number& b, const Number& p) {
  // r stays below p after each step, as AddModP requires, provided b is below p. For a = 5 (binary
  // 101) r becomes b, then 2b, then 4b + b.
  Number r{};
  for (int bit = 255; bit >= 0; --bit) {
    r = AddModP(r, r, p);
    if ((a[bit / 32] >> (bit % 32)) & 1u) r = AddModP(r, b, p);
  }
  return r;
}

bool IsZero(const Number& n) {
  return std::all_of(n.begin(), n.end(), [](std::uint32_t limb) { return limb == 0; });
}

// y^2 = x^3 - 3x + b over the field of P-256, with x and y below p.
bool OnCurve(const P256Key& key) {
  const Number p = FromBigEndian(kPrimeBytes);
  const Number x = FromBigEndian(key.x.data()), y = FromBigEndian(key.y.data());
  // Coordinates of p or more are refused instead of reduced: AddModP needs terms below p, and a
  // reduced value would give one point several encodings, each with its own fingerprint.
  if (Compare(x, p) >= 0 || Compare(y, p) >= 0) return false;
  const Number left = MultiplyModP(y, y, p);
  const Number x3 = MultiplyModP(MultiplyModP(x, x, p), x, p);
  const Number threeX = AddModP(AddModP(x, x, p), x, p);
  // Zero is its own negative. Subtract(p, 0) would give p itself, which is outside the range
  // AddModP expects.
  const Number minusThreeX = IsZero(threeX) ? threeX : Subtract(p, threeX);
  const Number right = AddModP(AddModP(x3, minusThreeX, p), FromBigEndian(kCurveBBytes), p);
  // Both sides are fully reduced, so equal limbs mean equal field elements. The pair x = 0, y = 0
  // fails here, since the left side is 0 and the right side is b.
  return Compare(left, right) == 0;
}

// --- DER --------------------------------------------------------------------

constexpr std::uint8_t kSequence = 0x30, kInteger = 0x02, kBitString = 0x03, kObjectId = 0x06;

// One element: its tag, and where its contents lie.
struct Element {
  // The contents are not copied: the pointer leads into the buffer being parsed, so an Element is
  // valid only as long as that buffer.
  std::uint8_t tag = 0;
  const std::uint8_t* contents = nullptr;
  std::size_t length = 0;
};

// Reads the element at `at`, moving `at` past it. `strict`: the length in
// its shortest form (DER); otherwise a long form that could be shorter is
// read too, as OpenSSL reads keys. An indefinite length is never read.
bool ReadElement(const std::uint8_t*& at, const std::uint8_t* end, bool strict, Element& element) {
  // The shortest element is a tag and one length byte. On failure `at` stays where it was, though
  // element.tag may already have changed.
  if (end - at < 2) return false;
  element.tag = at[0];
  if ((element.tag & 0x1f) == 0x1f) return false;  // multi-byte tags: none of ours
  std::size_t length = at[1];
  const std::uint8_t* contents = at + 2;
  // In the long form the low seven bits count the length bytes that follow: 82 01 00 means two
  // bytes, giving 256. A count of 0 marks the indefinite form, and the limit of four keeps the
  // length within 32 bits.
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || static_cast<std::size_t>(end - contents) < count) return false;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | contents[i];
    // 81 7f is refused because 127 fits the short form, and 82 00 80 because of its leading zero
    // byte.
    if (strict && (length < 0x80 || contents[0] == 0)) return false;
    contents += count;
  }
  // The length is compared with the bytes that remain, before it is added to the pointer, so a
  // huge length cannot form a pointer beyond the buffer.
  if (static_cast<std::size_t>(end - contents) < length) return false;
  element.contents = contents;
  element.length = length;
  at = contents + length;
  return true;
}

// With a wrong tag the element has already been passed over when this returns false, so `at`
// cannot be used to try another tag. The parsers below give up at once in that case.
bool ReadTagged(const std::uint8_t*& at, const std::uint8_t* end, bool strict, std::uint8_t tag, Element& element) {
  return ReadElement(at, end, strict, element) && element.tag == tag;
}

// The sizes are compared first, so memcmp never reads beyond the element's contents.
bool SameContents(const Element& element, const std::uint8_t* bytes, std::size_t size) {
  return element.length == size && std::memcmp(element.contents, bytes, size) == 0;
}

// Object identifiers, as their DER contents.
const std::uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const std::uint8_t kPrime256v1[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

struct KnownKind {
  std::vector<std::uint8_t> oid;
  const char* name;
};

// The result only completes ParsePublicKey's refusal message, in parentheses; it has no part in
// deciding whether a key is accepted.
std::string KindName(const Element& oid) {
  static const KnownKind kinds[] = {
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01}, "RSA"},
      {{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a}, "RSA-PSS"},
      {{0x2b, 0x65, 0x70}, "Ed25519"},
      {{0x2b, 0x65, 0x71}, "Ed448"},
      {{0x2b, 0x65, 0x6e}, "X25519"},
      {{0x2b, 0x65, 0x6f}, "X448"},
      {{0x2a, 0x86, 0x48, 0xce, 0x38, 0x04, 0x01}, "DSA"},
  };
  for (const KnownKind& kind : kinds)
    if (SameContents(oid, kind.oid.data(), kind.oid.size())) return kind.name;
  return "of another kind";
}

// The constant false lets a parser record its reason and fail in one return statement.
bool Refuse(std::string& error, const std::string& reason) {
  error = reason;
  return false;
}

// A DER INTEGER's contents as a minimal positive number below the group's
// order, written as 32 big-endian bytes.
bool ReadScalar(const Element& integer, std::uint8_t* out) {
  const std::uint8_t* bytes = integer.contents;
  std::size_t length = integer.length;
  // DER integers are two's complement, so a set top bit in the first byte means a negative number.
  if (length == 0 || (bytes[0] & 0x80) != 0) return false;            // none, or negative
  if (bytes[0] == 0) {
    // A leading zero byte is allowed only to keep the next byte's top bit from being read as a
    // sign: 00 80 is 128, but 00 7f must be written as 7f.
    if (length == 1 || (bytes[1] & 0x80) == 0) return false;            // zero, or a zero too many
    ++bytes;
    --length;
  }
  // The sign byte is gone by now, so a 33-byte integer that began with 00 still fits.
  if (length > 32) return false;
  // The value is aligned to the right: a single byte 05 ends up in out[31] with zeros before it.
  // `out` is written before the comparison with the order, so it means something only when the
  // result is true.
  std::memset(out, 0, 32);
  std::memcpy(out + 32 - length, bytes, length);
  return Compare(FromBigEndian(out), FromBigEndian(kOrderBytes)) < 0;
}

// --- PEM --------------------------------------------------------------------

int Base64Value(char c) {
  // Only the standard alphabet counts; the '-' and '_' of the URL variant give -1, which makes
  // DecodeBase64 refuse the text.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with blanks and line ends anywhere, and '=' only as the padding at
// its end.
bool DecodeBase64(const std::string& text, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  std::uint32_t bits = 0;
  int count = 0, padding = 0;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = Base64Value(c);
    // Once a '=' has been seen only blanks and more '=' may follow, so two padded texts joined
    // together are refused.
    if (value < 0 || padding > 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    // Four characters of six bits make 24 bits, exactly three bytes.
    if (++count == 4) {
      bytes.push_back(static_cast<std::uint8_t>(bits >> 16));
      bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
      bytes.push_back(static_cast<std::uint8_t>(bits));
      bits = 0;
      count = 0;
    }
  }
  // One character left over holds six bits, too few for a byte. Two or three may stand without
  // padding, but any padding must complete the group of four; after a full group none is accepted.
  // An empty text passes and gives no bytes.
  if (count == 1 || padding > 2 || (padding > 0 && count + padding != 4)) return false;
  // Two characters carry 12 bits, of which the upper 8 are the byte: "QQ" is 16 and 16, so bits is
  // 1040, and 1040 >> 4 is 65.
  if (count == 2) bytes.push_back(static_cast<std::uint8_t>(bits >> 4));
  if (count == 3) {
    bytes.push_back(static_cast<std::uint8_t>(bits >> 10));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 2));
  }
  return true;
}

// These are arrays, not pointers, so that sizeof gives the text's size; the code below subtracts 1
// for the terminator.
const char kDashes[] = "-----";
const char kBegin[] = "-----BEGIN ";

}  // namespace

// The digits are lower case and two per byte. TrustedKeys::Contains compares such strings exactly,
// so a change of case here would break matches with fingerprints obtained elsewhere.
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  std::string text;
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

namespace der {

bool ParsePublicKey(const std::uint8_t* data, std::size_t size, P256Key& key, std::string& error) {
  const char* const unreadable = "a public key that cannot be read (not a DER SubjectPublicKeyInfo)";
  const std::uint8_t* at = data;
  Element info, algorithm, oid, parameters, bits;
  // Each nesting level has its own cursor and end, so an inner element cannot reach past the one
  // that holds it.
  if (!ReadTagged(at, data + size, false, kSequence, info)) return Refuse(error, unreadable);
  const std::uint8_t* inside = info.contents;
  const std::uint8_t* const infoEnd = info.contents + info.length;
  if (!ReadTagged(inside, infoEnd, false, kSequence, algorithm) ||
      !ReadTagged(inside, infoEnd, false, kBitString, bits) || inside != infoEnd)
    return Refuse(error, unreadable);
  const std::uint8_t* a = algorithm.contents;
  const std::uint8_t* const algorithmEnd = algorithm.contents + algorithm.length;
  // The algorithm is judged before its parameters are read, because some kinds, such as Ed25519,
  // have none: they are then refused by name and not as unreadable.
  if (!ReadTagged(a, algorithmEnd, false, kObjectId, oid)) return Refuse(error, unreadable);
  if (!SameContents(oid, kEcPublicKey, sizeof kEcPublicKey))
    return Refuse(error, "a key that is not ECDSA over P-256 (" + KindName(oid) + ")");
  if (!ReadElement(a, algorithmEnd, false, parameters) || a != algorithmEnd) return Refuse(error, unreadable);
  if (parameters.tag == kSequence)
    return Refuse(error, "a key given with explicit curve parameters: give it with the named curve "
                         "(openssl pkey -pubin -ec_param_enc named_curve)");
  if (parameters.tag != kObjectId || !SameContents(parameters, kPrime256v1, sizeof kPrime256v1))
    return Refuse(error, "a key that is not ECDSA over P-256 (ECDSA over another curve)");
  // The point: no unused bits, then 04, X and Y.
  if (bits.length == 0 || bits.contents[0] != 0) return Refuse(error, unreadable);
  const std::uint8_t* point = bits.contents + 1;
  const std::size_t pointSize = bits.length - 1;
  // A compressed point is X with one bit for the choice of Y. Recovering Y takes a modular square
  // root, which the arithmetic above does not offer.
  if (pointSize == 33 && (point[0] == 2 || point[0] == 3))
    return Refuse(error, "a key given with a compressed point: give it uncompressed "
                         "(openssl pkey -pubin -ec_conv_form uncompressed)");
  if (pointSize != 65 || point[0] != 4) return Refuse(error, "a P-256 key whose point cannot be read");
  // The key is filled in before the curve check, so after a false result it may hold a refused
  // point.
  std::memcpy(key.x.data(), point + 1, 32);
  std::memcpy(key.y.data(), point + 33, 32);
  if (!OnCurve(key)) return Refuse(error, "a P-256 key whose point is not on the curve");
  return true;
}

std::array<std::uint8_t, kP256SpkiSize> CanonicalPublicKey(const P256Key& key) {
  // Both coordinates have a fixed width, so everything before them is constant: 27 bytes, then 32
  // and 32, make the 91.
  static const std::uint8_t kPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                         0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00,
                                         0x04};
  static_assert(sizeof kPrefix + 64 == kP256SpkiSize, "the canonical form's size");
  std::array<std::uint8_t, kP256SpkiSize> spki{};
  std::memcpy(spki.data(), kPrefix, sizeof kPrefix);
  std::memcpy(spki.data() + sizeof kPrefix, key.x.data(), 32);
  std::memcpy(spki.data() + sizeof kPrefix + 32, key.y.data(), 32);
  return spki;
}

bool ParseSignature(const std::uint8_t* data, std::size_t size, P256Signature& signature) {
  const std::uint8_t* at = data;
  const std::uint8_t* const end = data + size;
  Element value, r, s;
  // Strict reading plus the two end checks leave one accepted encoding for each pair r, s.
  if (!ReadTagged(at, end, true, kSequence, value) || at != end) return false;
  const std::uint8_t* inside = value.contents;
  const std::uint8_t* const valueEnd = value.contents + value.length;
  return ReadTagged(inside, valueEnd, true, kInteger, r) && ReadTagged(inside, valueEnd, true, kInteger, s) &&
         inside == valueEnd && ReadScalar(r, signature.data()) && ReadScalar(s, signature.data() + 32);
}

bool ParsePublicKeysPem(const std::string& pem, std::vector<P256Key>& keys, std::string& error) {
  keys.clear();
  int block = 0;
  // Each pass leaves `at` just after the block's end line, so the next search cannot find anything
  // inside a block already read.
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    ++block;
    const std::size_t labelStart = at + sizeof kBegin - 1;
    const std::size_t labelEnd = pem.find(kDashes, labelStart);
    const std::size_t lineEnd = pem.find('\n', labelStart);
    // The closing dashes must be on the BEGIN line itself; otherwise those of a later line would
    // be taken and the label would swallow the text between.
    if (labelEnd == std::string::npos || (lineEnd != std::string::npos && labelEnd > lineEnd))
      return Refuse(error, "a block whose BEGIN line is cut (block " + std::to_string(block) + ")");
    const std::string label = pem.substr(labelStart, labelEnd - labelStart);
    const std::string named = "-----BEGIN " + label + "----- (block " + std::to_string(block) + ")";
    // The end line must repeat the label, so an END of another kind does not close the block.
    const std::string endLine = "-----END " + label + kDashes;
    const std::size_t bodyStart = labelEnd + sizeof kDashes - 1;
    const std::size_t endAt = pem.find(endLine, bodyStart);
    if (endAt == std::string::npos) return Refuse(error, "a block without its end line: " + named);
    at = endAt + endLine.size();
    // This comes before the general label check to give private keys their own message, and it
    // searches within the label so that "EC PRIVATE KEY" and "ENCRYPTED PRIVATE KEY" match too.
    if (label.find("PRIVATE KEY") != std::string::npos)
      return Refuse(error, "a private key: " + named +
                               "; a private key never belongs in a trusted keys file, which travels to every "
                               "site: keep it with the maker and give its public key");
    if (label != "PUBLIC KEY")
      return Refuse(error, "a block of another kind: " + named +
                               "; only -----BEGIN PUBLIC KEY----- blocks of ECDSA P-256 keys are trusted");
    std::vector<std::uint8_t> bytes;
    if (!DecodeBase64(pem.substr(bodyStart, endAt - bodyStart), bytes))
      return Refuse(error, "a public key whose text is not base64 (block " + std::to_string(block) + ")");
    P256Key key;
    std::string reason;
    if (!ParsePublicKey(bytes.data(), bytes.size(), key, reason))
      return Refuse(error, reason + " (block " + std::to_string(block) + ")");
    // Keys are added as they are read, and a later refusal leaves the earlier ones in `keys`; a
    // caller must drop them when the result is false, as Load does with its local list.
    keys.push_back(key);
  }
  if (keys.empty()) return Refuse(error, "no public key (-----BEGIN PUBLIC KEY-----)");
  return true;
}

}  // namespace der

bool TrustedKeys::Load(const std::string& pem, std::string& error) {
  std::vector<P256Key> keys;
  if (!der::ParsePublicKeysPem(pem, keys, error)) return false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // The parser yields one key per block, in order, or fails altogether, so key i comes from
    // block i + 1.
    if (!CanImportP256(keys[i]))
      return Refuse(error, "a public key the system cannot import (block " + std::to_string(i + 1) + ")");
  }
  // The old keys are dropped only after every new one has passed, so a failed Load leaves the
  // former set in force.
  keys_.clear();
  fingerprints_.clear();
  for (const P256Key& key : keys) {
    // The hash covers the rebuilt encoding, not the bytes of the file, so a key written with
    // long-form lengths has the same fingerprint as its canonical form.
    const auto spki = der::CanonicalPublicKey(key);
    Sha256 hash;
    hash.Update(spki.data(), spki.size());
    keys_.push_back(key);
    fingerprints_.push_back(Hex(hash.Finish()));
  }
  return true;
}

bool TrustedKeys::Contains(const std::string& fingerprint) const {
  return std::find(fingerprints_.begin(), fingerprints_.end(), fingerprint) != fingerprints_.end();
}

void TrustedKeys::KeepOnlyThoseIn(const TrustedKeys& other) {
  std::vector<P256Key> keys;
  std::vector<std::string> fingerprints;
  // keys_ and fingerprints_ run in parallel, so both lists are filtered together and keep their
  // order. With no key in common the set becomes empty, and Verify then accepts nothing.
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    if (!other.Contains(fingerprints_[i])) continue;
    keys.push_back(keys_[i]);
    fingerprints.push_back(fingerprints_[i]);
  }
  keys_.swap(keys);
  fingerprints_.swap(fingerprints);
}

std::string TrustedKeys::Verify(const Digest& digest, const std::vector<std::uint8_t>& signature) const {
  P256Signature rs;
  if (!der::ParseSignature(signature.data(), signature.size(), rs)) return "";
  // If the same key was loaded twice, both entries have the same fingerprint, so which one matches
  // makes no difference.
  for (std::size_t i = 0; i < keys_.size(); ++i)
    if (VerifyP256(keys_[i], digest, rs)) return fingerprints_[i];
  return "";
}

}  // namespace platform
