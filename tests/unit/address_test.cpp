#include "device/address.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseAddress, TakesOnlyFourDecimalOctets) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"127.0.0.1", true},  {"0.0.0.0", true},      {"255.255.255.255", true}, {"127.0.0.256", false},
      {"127.0.0", false},   {"127.0.0.1.", false},  {"127..0.1", false},       {" 127.0.0.1", false},
      {"127.0.0.01", true}, {"127.0.0.0001", false}, {"", false},              {"a.b.c.d", false},
  };
  for (const auto& c : cases) {
    std::uint8_t octets[4] = {};
    EXPECT_EQ(ParseAddress(c.text, octets), c.ok) << c.text;
  }
  std::uint8_t octets[4];
  ASSERT_TRUE(ParseAddress("127.10.200.3", octets));
  EXPECT_EQ(FormatAddress(octets), "127.10.200.3");
}

}  // namespace
