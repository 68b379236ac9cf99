#include "json_line.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace update {
namespace {

// Every event must parse as JSON in UTF-8, whatever bytes a package or an
// address brings: what is not UTF-8 becomes U+FFFD, one per byte.
TEST(JsonString, EscapesControlsAndKeepsOnlyWellFormedUtf8) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"4.5.6", "\"4.5.6\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {std::string("\n\t\x01\x7f", 4), "\"\\u000a\\u0009\\u0001\\u007f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},  // é € 😀
      {"\xe9", "\"\\ufffd\""},                                                             // cp1252 é
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                                                  // overlong
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},                                       // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},                                       // a surrogate
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},                            // past U+10FFFF
      {"\xe2\x82", "\"\\ufffd\\ufffd\""},                                                  // cut at the end
      {"\xe2\x82z", "\"\\ufffd\\ufffdz\""},                                                // cut mid-text
      {"a\xc2\x9b" "2J\xc2\x80\xc2\x9f", "\"a\\u009b2J\\u0080\\u009f\""},                        // C1: CSI and its edges
      {"\xc2\xa0\xc2\x7f", "\"\xc2\xa0\\ufffd\\u007f\""},                                       // past C1; a lead alone
  };
  for (const auto& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.json;
}

TEST(JsonObject, RendersSortedKeysOnOneLineAndRealsThatReadBack) {
  JsonObject object;
  object.Text("event", "done")
      .Number("outcome", -7)
      .Unsigned("bytes", 18446744073709551615ull)
      .Real("seconds", 0.1)
      .Real("never", std::numeric_limits<double>::infinity())
      .Flag("interrupted", true)
      .Null("signed_by")
      .Raw("components", JsonArray({"{}", "[]"}))
      .Text("event", "start");  // a key set twice keeps the last value
  EXPECT_EQ(object.Render(),
            "{\"bytes\":18446744073709551615,\"components\":[{},[]],\"event\":\"start\",\"interrupted\":true,"
            "\"never\":null,\"outcome\":-7,\"seconds\":0.1,\"signed_by\":null}");
  EXPECT_EQ(JsonObject().Render(), "{}");
  EXPECT_EQ(JsonArray({}), "[]");
}

}  // namespace
}  // namespace update
