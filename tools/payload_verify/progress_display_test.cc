/*
 * Checks the static functions behind the progress line with hand-made figures, so no display
 * object, terminal, clock or signal hook takes part and every result is exact. Text formats the
 * figures and gets its total from TotalBytes, which is also tested alone; FitToColumns is tested
 * separately on a fixed line of the same form.
 */
#include "tools/payload_verify/progress_display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace payload {
namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;

// The line for figures as a hashing run would give them along the way.
TEST(ProgressDisplayTest, TextFromFigures) {
  struct Case {
    const char* label;
    ProgressFigures figures;
    const char* text;
  };
  // The time left is the total less the bytes done, divided by the rate and rounded to the second.
  // In the million-file case the mean of 4096 bytes gives 4096000000 in all; less 3686400 done, at
  // 3686400 a second, that is about 1110 seconds, or 18:30. Where 150 bytes are done of 100 sized,
  // the total is raised to 150, since the unsigned subtraction would otherwise wrap.
  const Case kCases[] = {
      {"every size known: the exact total",
       {.files_done = 1,
        .files_total = 2,
        .files_to_read = 2,
        .bytes_done = 512 * kMiB,
        .files_sized = 2,
        .bytes_sized = kGiB + 12,
        .seconds = 2},
       "1/2 files, 512.0 MiB of 1.0 GiB, 256.0 MiB/s, 0:02 left"},
      {"half the sizes known: the rest as their mean",
       {.files_done = 1000,
        .files_total = 2048,
        .files_to_read = 2048,
        .bytes_done = kMiB,
        .files_sized = 1024,
        .bytes_sized = kMiB,
        .seconds = 1},
       "1000/2048 files, 1.0 MiB of about 2.0 MiB, 1.0 MiB/s, 0:01 left"},
      {"a million files, a thousand sized",
       {.files_done = 900,
        .files_total = 1000000,
        .files_to_read = 1000000,
        .bytes_done = 900 * 4096,
        .files_sized = 1000,
        .bytes_sized = 1000 * 4096,
        .seconds = 1},
       "900/1000000 files, 3.5 MiB of about 3.8 GiB, 3.5 MiB/s, 18:30 left"},
      {"no size known yet: no total, no time left",
       {.files_done = 0,
        .files_total = 5,
        .files_to_read = 5,
        .bytes_done = 0,
        .files_sized = 0,
        .bytes_sized = 0,
        .seconds = 3},
       "0/5 files, 0 B, 0 B/s"},
      {"a total but no rate yet: no time left",
       {.files_done = 0,
        .files_total = 2,
        .files_to_read = 2,
        .bytes_done = 0,
        .files_sized = 2,
        .bytes_sized = 2 * kKiB,
        .seconds = 0},
       "0/2 files, 0 B of 2.0 KiB, 0 B/s"},
      {"more read than the sizes told: the total is what was read",
       {.files_done = 1,
        .files_total = 1,
        .files_to_read = 1,
        .bytes_done = 150,
        .files_sized = 1,
        .bytes_sized = 100,
        .seconds = 1},
       "1/1 files, 150 B of 150 B, 150 B/s, 0:00 left"},
      // Unlisted and skipped files are read, or tried, but not checked.
      {"more files read than listed: the files are the listed ones",
       {.files_done = 2,
        .files_total = 3,
        .files_to_read = 6,
        .bytes_done = 3 * kKiB,
        .files_sized = 6,
        .bytes_sized = 6 * kKiB,
        .seconds = 1},
       "2/3 files, 3.0 KiB of 6.0 KiB, 3.0 KiB/s, 0:01 left"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(ProgressDisplay::Text(c.figures), c.text) << c.label;
  }
}

// At any width the line is a run of whole fields from the first, the
// longest that leaves the last column free: no figure or unit is cut.
TEST(ProgressDisplayTest, FitsWholeFields) {
  const std::string line =
      "5/10 files, 1.5 GiB of about 3.0 GiB, 12.5 MiB/s, 2:03 left";
  // Must stay in order of length, shortest first: the loop below keeps the last one that fits.
  const std::vector<std::string> prefixes = {
      "", "5/10 files", "5/10 files, 1.5 GiB of about 3.0 GiB",
      "5/10 files, 1.5 GiB of about 3.0 GiB, 12.5 MiB/s", line};
  // The line has 59 characters, so 59 columns still drop the last field and 60 are the first to
  // show it whole; the loop runs one past that.
  for (unsigned columns = 1; columns <= line.size() + 2; ++columns) {
    std::string expected;
    for (const std::string& prefix : prefixes) {
      if (prefix.size() < columns) expected = prefix;
    }
    EXPECT_EQ(ProgressDisplay::FitToColumns(line, columns), expected)
        << columns << " columns";
  }
  // 39 characters may be used: the separator at 36 is within them, the next at 48 is not.
  EXPECT_EQ(ProgressDisplay::FitToColumns(line, 40),
            "5/10 files, 1.5 GiB of about 3.0 GiB");
  EXPECT_EQ(ProgressDisplay::FitToColumns(line, 0), line);
  EXPECT_EQ(ProgressDisplay::FitToColumns("reading the tree...", 20),
            "reading the tree...");
  // These 19 characters hold no separator, so with room for 18 there is no shorter form to fall
  // back on; Draw erases the line on an empty result.
  EXPECT_EQ(ProgressDisplay::FitToColumns("reading the tree...", 19), "");
}

// The estimate follows the sizes as more become known, and turns exact
// with the last.
TEST(ProgressDisplayTest, EstimateBecomesExact) {
  // files_to_read has to be above zero here, because zero files sized of zero to read counts as an
  // exact total.
  ProgressFigures figures{.files_to_read = 4};
  EXPECT_FALSE(ProgressDisplay::TotalBytes(figures));
  figures.files_sized = 1;
  figures.bytes_sized = 10;
  auto total = ProgressDisplay::TotalBytes(figures);
  ASSERT_TRUE(total);
  // The one size known, 10, stands for the three files left: 10 + 3 * 10.
  EXPECT_EQ(total->bytes, 40u);
  EXPECT_FALSE(total->exact);
  figures.files_sized = 4;
  // The third file is empty but still counts as sized; the total is now the plain sum.
  figures.bytes_sized = 10 + 1000 + 0 + 7;
  total = ProgressDisplay::TotalBytes(figures);
  ASSERT_TRUE(total);
  EXPECT_EQ(total->bytes, 1017u);
  EXPECT_TRUE(total->exact);
}

}  // namespace
}  // namespace payload
