// Which packages a front end may write under the machine's trust policy, and
// what the window says when it refuses one: in both builds, with the policy
// given as the platform would read it.
#include "package/trust.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "package/captured_view.h"
#include "package/seen_load.h"
#include "packages.h"
#include "temp_dir.h"
#include "test_keys.h"

namespace {

using namespace test_keys;

// An empty string gives an empty vector, which the load test below takes to mean that there is no
// signature file.
std::vector<std::uint8_t> Text(const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

class TrustTest : public ::testing::Test {
 protected:
  // A policy whose keys the platform read: `keys` is the file's text.
  static platform::TrustPolicy Policy(const std::string& keys) {
    platform::TrustPolicy policy;
    policy.present = true;
    policy.where = "the test's policy";
    policy.keysPath = "/the/policy/keys.pem";
    policy.keys = keys;
    return policy;
  }
  TempDir dir;
};

TEST_F(TrustTest, ThePolicyBindsAndAGivenFileMayOnlyNarrowIt) {
  const std::string both = std::string(kKey1) + kKey2;
  const std::string one = dir.Write("one.pem", Text(kKey1));
  const std::string two = dir.Write("two.pem", Text(kKey2));
  platform::TrustPolicy none;
  platform::TrustPolicy broken = Policy(both);
  broken.error = "cannot tell whether it exists";
  const struct {
    const char* name;
    platform::TrustPolicy policy;
    std::string given;
    bool usable, required;
    std::vector<std::string> trusted;
    const char* says;
  } cases[] = {
      {"no policy, nothing given: nothing asked", none, "", true, false, {}, ""},
      {"no policy, keys given", none, one, true, true, {kKey1Fingerprint}, ""},
      {"the policy alone", Policy(both), "", true, true, {kKey1Fingerprint, kKey2Fingerprint}, ""},
      {"the policy narrowed", Policy(both), two, true, true, {kKey2Fingerprint}, ""},
      {"a given key the policy lacks widens nothing", Policy(kKey1), two, false, true, {}, "no key of"},
      {"a policy file that is empty", Policy(""), "", false, true, {}, "refuses every package"},
      {"a policy that cannot be read", broken, one, false, true, {}, "cannot tell"},
      {"a given file that is missing", Policy(both), dir.File("absent.pem"), false, true, {}, "cannot read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TrustedKeys keys;
    bool required = false;
    std::string error;
    EXPECT_EQ(ResolveTrustedKeys(c.policy, c.given, keys, required, error), c.usable) << error;
    EXPECT_EQ(required, c.required);
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    if (!c.usable) continue;
    ASSERT_EQ(keys.size(), c.trusted.size());
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys.Fingerprint(i), c.trusted[i]);
  }
}

// The window's File Select under a policy: a package loads only when its
// signature verifies; every refusal leaves the window with no package.
TEST_F(TrustTest, UnderThePolicyOnlyASignedPackageLoads) {
  const std::string package = dir.Write("update.tvf", Bytes(SamplePackage()));
  const std::string keys = kKey1, otherKeys = kKey2;
  std::vector<std::uint8_t> damaged = FromHex(kSamplePackageSignature);
  damaged[20] ^= 0x40;
  platform::TrustPolicy broken = Policy(keys);
  broken.error = "no right to read it";
  const struct {
    const char* name;
    platform::TrustPolicy policy;
    std::vector<std::uint8_t> signature;  // empty: no signature file
    const char* message;                  // null: it loads
  } cases[] = {
      {"signed by a policy key", Policy(keys), FromHex(kSamplePackageSignature), nullptr},
      {"unsigned", Policy(keys), {}, TrustMessage::kSignatureMissing},
      {"signed by a key the policy lacks", Policy(otherKeys), FromHex(kSamplePackageSignature),
       TrustMessage::kNotTrusted},
      {"a damaged signature", Policy(keys), damaged, TrustMessage::kNotTrusted},
      {"a signature file that is no signature", Policy(keys), Text("not a signature"), TrustMessage::kNotTrusted},
      {"a policy whose file holds no key", Policy(""), FromHex(kSamplePackageSignature),
       TrustMessage::kKeysUnreadable},
      {"a policy that cannot be read", broken, FromHex(kSamplePackageSignature), TrustMessage::kKeysUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove((package + ".sig").c_str());
    if (!c.signature.empty()) dir.Write("update.tvf.sig", c.signature);
    auto underPolicy = [&](const SeenPackage& whole) { return CheckUnderPolicy(c.policy, package, whole.digest); };
    // The window's load, and the check that streams (what the tools run), alike.
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "checked as it streams" : "loaded");
      UpdateJob job;
      CapturedView view;
      SeenPackage seen;
      PackageSummary summary;
      const LoadResult result =
          streamed ? CheckPackageSeen(package.c_str(), view, platform::FileSharing::None, seen, summary, underPolicy)
                   : LoadPackageSeen(job, package.c_str(), view, platform::FileSharing::None, seen, underPolicy);
      if (c.message == nullptr) {
        EXPECT_TRUE(result.Ok()) << result.Text();
        EXPECT_TRUE(view.updateEnabled);
        EXPECT_EQ(view.path, package);
        continue;
      }
      ASSERT_EQ(result.kind, LoadResult::Kind::Refused);
      EXPECT_EQ(std::string(result.Text()).rfind(c.message, 0), 0u) << result.Text();
      // The no-package state: UPDATE disabled, every mark Absent, no path, no block kept.
      EXPECT_FALSE(view.updateEnabled);
      EXPECT_EQ(view.path, "");
      for (StatusMark mark : view.marks) EXPECT_EQ(mark, StatusMark::Absent);
      for (const ComponentSlot& slot : job.slots) EXPECT_TRUE(slot.IsEmpty());
      // The check keeps nothing either: past the marker, its phase alone is left, as a job's.
      PackageSummary none;
      none.phase = UpdatePhase::Ready;
      EXPECT_TRUE(!streamed || summary == none);
    }
  }
}

// The window's UPDATE: the policy in force now decides, by the digest kept
// from the load (the file is not read again).
TEST_F(TrustTest, AtUpdateThePolicyInForceNowDecides) {
  const std::string package = dir.Write("update.tvf", Bytes(SamplePackage()));
  dir.Write("update.tvf.sig", FromHex(kSamplePackageSignature));
  const std::string keys = kKey1, otherKeys = kKey2;
  platform::Digest loaded{};
  std::uint64_t bytes = 0;
  std::string error;
  ASSERT_TRUE(HashFile(package, loaded, bytes, error)) << error;
  platform::Digest changed = loaded;
  changed[0] ^= 1;
  const struct {
    const char* name;
    platform::TrustPolicy policy;
    const platform::Digest* digest;
    const char* message;  // null: it is written
  } cases[] = {
      {"no policy", platform::TrustPolicy{}, &loaded, nullptr},
      {"no policy, loaded unhashed", platform::TrustPolicy{}, nullptr, nullptr},
      {"signed by a key of the policy in force", Policy(keys), &loaded, nullptr},
      {"a policy set since the load, of another key", Policy(otherKeys), &loaded, TrustMessage::kNotTrusted},
      {"a policy set since a load that hashed nothing", Policy(keys), nullptr, TrustMessage::kNotTrusted},
      {"the loaded bytes are not the signed ones", Policy(keys), &changed, TrustMessage::kNotTrusted},
      {"a policy whose keys file holds no key now", Policy(""), &loaded, TrustMessage::kKeysUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LoadResult result = CheckLoadedUnderPolicy(c.policy, package, c.digest);
    if (c.message == nullptr) {
      EXPECT_TRUE(result.Ok()) << result.Text();
      continue;
    }
    ASSERT_EQ(result.kind, LoadResult::Kind::Refused);
    EXPECT_EQ(std::string(result.Text()).rfind(c.message, 0), 0u) << result.Text();
  }
}

// The digest covers the whole file, the bytes the loader never reads too,
// in the same pass as the load.
TEST_F(TrustTest, TheSeenLoadHashesTheWholeFile) {
  std::vector<std::uint8_t> bytes = Bytes(SamplePackage());
  const std::size_t loaded = bytes.size();
  bytes.insert(bytes.end(), {'t', 'a', 'i', 'l'});
  // The total length counts the tail.
  const std::uint32_t total = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) bytes[43 + i] = static_cast<std::uint8_t>(total >> (24 - 8 * i));
  const std::string package = dir.Write("tail.tvf", bytes);
  platform::Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  const std::string whole = platform::Hex(hash.Finish());
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "checked as it streams" : "loaded");
    UpdateJob job;
    CapturedView view;
    SeenPackage seen;
    PackageSummary summary;
    ASSERT_TRUE((streamed ? CheckPackageSeen(package.c_str(), view, platform::FileSharing::Readers, seen, summary,
                                             nullptr)
                          : LoadPackageSeen(job, package.c_str(), view, platform::FileSharing::Readers, seen, nullptr))
                    .Ok());
    EXPECT_EQ(platform::Hex(seen.digest), whole);
    EXPECT_EQ(seen.bytes, bytes.size());
    EXPECT_GT(seen.bytes, loaded);
    EXPECT_EQ(std::memcmp(seen.header, bytes.data(), sizeof seen.header), 0);
  }
}

}  // namespace
