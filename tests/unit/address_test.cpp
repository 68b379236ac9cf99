#include "device/address.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseAddress, TakesOnlyFourDecimalOctetsWrittenOneWay) {
  const struct {
    const char* text;
    const char* fault;  // "" when it is an address
  } cases[] = {
      {"127.0.0.1", ""},
      {"0.0.0.0", ""},
      {"255.255.255.255", ""},
      {"10.0.0.100", ""},
      {"127.0.0.256", "a part above 255"},
      {"999.1.1.1", "a part above 255"},
      {"010.0.0.1", "a part with a leading zero is ambiguous"},
      {"127.0.0.01", "a part with a leading zero is ambiguous"},
      {"127.00.0.1", "a part with a leading zero is ambiguous"},
      {"127.0.0.0001", "not an IPv4 address"},
      {"127.0.0", "not an IPv4 address"},
      {"127.0.0.1.", "not an IPv4 address"},
      {"127..0.1", "not an IPv4 address"},
      {" 127.0.0.1", "not an IPv4 address"},
      {"127.0.0.1 ", "not an IPv4 address"},
      {"", "not an IPv4 address"},
      {"a.b.c.d", "not an IPv4 address"},
      {"0x7f.0.0.1", "not an IPv4 address"},
      {"update.tvf", "not an IPv4 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint8_t octets[4] = {};
    EXPECT_EQ(ParseAddress(c.text, octets), *c.fault == '\0');
    EXPECT_EQ(AddressFault(c.text), c.fault);
  }
  std::uint8_t octets[4];
  ASSERT_TRUE(ParseAddress("127.10.200.3", octets));
  EXPECT_EQ(FormatAddress(octets), "127.10.200.3");
}

TEST(IsDeviceAddress, RefusesNoHostAndEveryHost) {
  const struct {
    const char* text;
    bool device;
  } cases[] = {{"0.0.0.0", false},   {"255.255.255.255", false}, {"0.0.0.1", true},
               {"255.255.255.254", true}, {"127.0.0.1", true},   {"192.0.2.255", true}};
  for (const auto& c : cases) {
    std::uint8_t octets[4];
    ASSERT_TRUE(ParseAddress(c.text, octets)) << c.text;
    EXPECT_EQ(IsDeviceAddress(octets), c.device) << c.text;
  }
}

}  // namespace
