/*
 * Checks the bytes of a built package, the parser for build dates and the weekday calculation. The
 * package test compares fixed offsets with literal bytes, so sizes, byte order and block layout
 * are pinned without going through a reader. The two calendar tests mix hand-picked dates with
 * sweeps over whole years, where std::mktime normalises a candidate date and gives an independent
 * answer.
 */
#include "package/package_writer.h"

#include <cstdio>
#include <ctime>

#include <gtest/gtest.h>

#include "package/loader.h"
#include "packages.h"

namespace {

TEST(BuildPackage, WritesBigEndianFieldsAndLittleEndianDate) {
  std::vector<std::uint8_t> bytes = Bytes(SamplePackage());
  // 47 bytes come before the first block, and each block puts 8 bytes ahead of its data of 3 and 4
  // bytes: 70 in all, the value the total length field must hold. A mismatch ends the test here,
  // because the checks below read at fixed offsets.
  ASSERT_EQ(bytes.size(), 47u + 8 + 3 + 8 + 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 10), "QM-TAVOAAA");
  EXPECT_EQ(bytes[PackageOffset::kFormatMarker], 0xFF);
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 19), "TAVOU00");
  // 2010 = 0x07DA little-endian; 2010-09-09 was a Thursday (4).
  const std::uint8_t date[16] = {0xDA, 0x07, 9, 0, 4, 0, 9, 0, 18, 0, 5, 0, 3, 0, 0, 0};
  EXPECT_TRUE(std::equal(date, date + 16, bytes.begin() + PackageOffset::kDate));
  const std::uint8_t total[4] = {0, 0, 0, 70};
  EXPECT_TRUE(std::equal(total, total + 4, bytes.begin() + PackageOffset::kTotalLength));
  // The length 3, then the sum of the data bytes, 97 + 98 + 99 = 294 = 0x126, both big-endian,
  // then the data.
  const std::uint8_t block1[] = {0, 0, 0, 3, 0, 0, 0x01, 0x26, 'a', 'b', 'c'};
  EXPECT_TRUE(std::equal(block1, block1 + sizeof block1, bytes.begin() + PackageOffset::kBlock1));
  // Each byte of a field in its place.
  PutBigEndian32(bytes, PackageOffset::kTotalLength, 0x01020304u);
  // Four different bytes show a swap that the 70 above, with its three zero bytes, could miss.
  const std::uint8_t put[4] = {1, 2, 3, 4};
  EXPECT_TRUE(std::equal(put, put + 4, bytes.begin() + PackageOffset::kTotalLength));
}

TEST(ParseBuildDate, AcceptsOnlyRealDatesInTheFixedForm) {
  const struct {
    const char* text;
    bool ok;
  } cases[] = {
      {"2010-09-09 18:05:03", true},  {"2024-02-29 00:00:00", true},  {"2023-02-29 00:00:00", false},
      {"1900-02-29 12:00:00", false}, {"2000-02-29 12:00:00", true},  {"2010-13-01 00:00:00", false},
      {"2010-00-10 00:00:00", false}, {"2010-04-31 00:00:00", false}, {"2010-09-09 24:00:00", false},
      {"2010-09-09 18:60:00", false}, {"2010-09-09 18:05:60", false}, {"2010-9-9 18:05:03", false},
      {"2010-09-09T18:05:03", false}, {"2010-09-09 18:05:03 ", false}, {"", false},
      {"0000-01-01 00:00:00", false}, {"0001-01-01 00:00:00", true},  {"9999-12-31 23:59:59", true},
  };
  for (const auto& c : cases) {
    BuildDate date;
    EXPECT_EQ(ParseBuildDate(c.text, date), c.ok) << c.text;
  }
  // Every day of every month of a common and a leap year, and the day past
  // each month's end, against the C library's calendar.
  for (int year : {2023, 2024}) {
    for (int month = 1; month <= 12; ++month) {
      // Day 28 exists in every month and day 32 in none, so each month's end lies inside this
      // range.
      for (int day = 28; day <= 32; ++day) {
        std::tm tm = {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = 12;
        tm.tm_isdst = -1;
        ASSERT_NE(std::mktime(&tm), static_cast<std::time_t>(-1));
        // mktime carries a day past the month's end into the next month: 2023-02-29 comes back as
        // March 1, and 1 differs from 29, so the date is not real.
        const bool real = tm.tm_mday == day;
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d 12:00:00", year, month, day);
        BuildDate date;
        EXPECT_EQ(ParseBuildDate(text, date), real) << text;
      }
    }
  }
}

TEST(DayOfWeek, MatchesTheCalendar) {
  EXPECT_EQ(DayOfWeek(2010, 9, 9), 4u);   // Thursday
  EXPECT_EQ(DayOfWeek(2000, 1, 1), 6u);   // Saturday
  EXPECT_EQ(DayOfWeek(2024, 2, 29), 4u);  // Thursday
  EXPECT_EQ(DayOfWeek(2026, 12, 16), 3u); // Wednesday
  // Every day of years around the leap rules' edges, against the C library's calendar.
  for (int year : {2000, 2001, 2023, 2024, 2099, 2100}) {
    for (int day = 1; day <= 366; ++day) {
      std::tm tm = {};
      tm.tm_year = year - 1900;
      tm.tm_mday = day;  // of January: the library carries it into its month
      // Noon keeps a daylight saving shift of an hour from moving the result to a neighbouring
      // day.
      tm.tm_hour = 12;
      tm.tm_isdst = -1;
      ASSERT_NE(std::mktime(&tm), static_cast<std::time_t>(-1));
      // Day 366 of a common year is January 1 of the next, which ends the sweep; in a leap year it
      // is December 31 and is still checked.
      if (tm.tm_year != year - 1900) break;
      const unsigned month = static_cast<unsigned>(tm.tm_mon + 1), mday = static_cast<unsigned>(tm.tm_mday);
      if (DayOfWeek(static_cast<unsigned>(year), month, mday) != static_cast<unsigned>(tm.tm_wday)) {
        ADD_FAILURE() << year << "-" << month << "-" << mday << " is day " << tm.tm_wday;
        break;
      }
    }
  }
}

}  // namespace
