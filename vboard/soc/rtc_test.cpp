// The RTC: the calendar from board time, setting it, the tick and the alarm.
#include "soc/rtc.hpp"

#include <gtest/gtest.h>

#include "soc/test_doubles.hpp"

namespace vboard {
namespace {

class RtcTest : public ::testing::Test {
 protected:
  std::uint32_t reg(std::uint32_t offset) { return rtc.read(offset, 1); }
  // The Rtc is declared last and so destroyed first, while the scheduler its destructor calls
  // still exists.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  RecordedRequests interrupts{scheduler};
  Rtc rtc{scheduler, interrupts, diagnostics};
};

TEST_F(RtcTest, CalendarCountsBoardTimeInBcdAcrossMidnightAndMonthEnds) {
  EXPECT_EQ(reg(Rtc::BCDYEAR), 0x00u);
  EXPECT_EQ(reg(Rtc::BCDMON), 0x01u);
  EXPECT_EQ(reg(Rtc::BCDDATE), 0x01u);
  EXPECT_EQ(reg(Rtc::BCDDAY), 7u) << "2000-01-01 is a Saturday";
  // At 59.5 s the half second is dropped and the seconds read 59.
  scheduler.advance_to(59 * kPicosPerSecond + kPicosPerSecond / 2);
  EXPECT_EQ(reg(Rtc::BCDSEC), 0x59u);
  rtc.write(Rtc::RTCCON, 1, 1);
  // 2024-02-28 23:59:59, a Wednesday (4): one second later it is the 29th, a leap day, Thursday.
  for (const auto& [offset, value] :
       {std::pair{Rtc::BCDYEAR, 0x24u}, std::pair{Rtc::BCDMON, 0x02u}, std::pair{Rtc::BCDDATE, 0x28u},
        std::pair{Rtc::BCDDAY, 4u}, std::pair{Rtc::BCDHOUR, 0x23u}, std::pair{Rtc::BCDMIN, 0x59u},
        std::pair{Rtc::BCDSEC, 0x59u}})
    rtc.write(offset, 1, value);
  // Clearing RTCEN blocks further writes but does not stop the count, as the next checks show.
  rtc.write(Rtc::RTCCON, 1, 0);
  // From 59.5 s to 60.5 s one boundary is crossed, which takes 23:59:59 to midnight and moves the
  // date and the weekday together.
  scheduler.advance_to(scheduler.now() + kPicosPerSecond);
  EXPECT_EQ(reg(Rtc::BCDDATE), 0x29u);
  EXPECT_EQ(reg(Rtc::BCDMON), 0x02u);
  EXPECT_EQ(reg(Rtc::BCDHOUR), 0x00u);
  EXPECT_EQ(reg(Rtc::BCDDAY), 5u);
  // One full day after 29 February comes 1 March.
  scheduler.advance_to(scheduler.now() + 86400 * kPicosPerSecond);
  EXPECT_EQ(reg(Rtc::BCDMON), 0x03u);
  EXPECT_EQ(reg(Rtc::BCDDATE), 0x01u);
  EXPECT_EQ(rtc.read(Rtc::BCDYEAR, 4), 0x24u) << "a word read gives the byte register";
  EXPECT_TRUE(diagnostics.mistakes().empty()) << diagnostics.mistakes()[0];
}

TEST_F(RtcTest, WritesNeedRtcenAndValidBcd) {
  rtc.write(Rtc::BCDMIN, 1, 0x30);
  EXPECT_EQ(reg(Rtc::BCDMIN), 0x00u);
  rtc.write(Rtc::RTCCON, 1, 1);
  // 0x13 has valid digits but 13 is no month, while 0x1A on the next line fails on the digit A.
  // With the write refused for RTCEN, that makes three mistakes.
  rtc.write(Rtc::BCDMON, 1, 0x13);
  rtc.write(Rtc::BCDHOUR, 1, 0x1A);
  EXPECT_EQ(reg(Rtc::BCDMON), 0x01u);
  ASSERT_EQ(diagnostics.mistakes().size(), 3u);
  EXPECT_NE(diagnostics.mistakes()[0].find("BCDMIN: write with RTCCON bit 0 (RTCEN) clear"), std::string::npos);
  EXPECT_NE(diagnostics.mistakes()[1].find("BCDMON: 0x13 is not a valid value"), std::string::npos);
}

TEST_F(RtcTest, TickInterruptEveryCountPlusOne128ths) {
  rtc.write(Rtc::TICNT, 1, 0x80 | 127);  // once a second
  // One picosecond past the third tick, so that tick is included.
  scheduler.advance_to(3 * kPicosPerSecond + 1);
  EXPECT_EQ(interrupts.times_of(INT_TICK),
            (std::vector<Picos>{kPicosPerSecond, 2 * kPicosPerSecond, 3 * kPicosPerSecond}));
  // The count stays at 127 with bit 7 clear, and this write cancels the tick already queued for
  // second 4.
  rtc.write(Rtc::TICNT, 1, 127);
  scheduler.advance_to(10 * kPicosPerSecond);
  EXPECT_EQ(interrupts.count(INT_TICK), 3u) << "disabled";
}

TEST_F(RtcTest, AlarmRaisesInTheSecondItsEnabledFieldsMatch) {
  rtc.write(Rtc::ALMSEC, 1, 0x05);
  // ALMMIN is set but not enabled yet, so it must not affect the first three alarms.
  rtc.write(Rtc::ALMMIN, 1, 0x01);
  rtc.write(Rtc::RTCALM, 1, 0x40 | 0x01);  // seconds only: every minute at :05
  scheduler.advance_to(130 * kPicosPerSecond);
  EXPECT_EQ(interrupts.times_of(INT_RTC),
            (std::vector<Picos>{5 * kPicosPerSecond, 65 * kPicosPerSecond, 125 * kPicosPerSecond}));
  // Minutes now count too. The hour is not enabled, so the next match would be 01:01:05, at 3665
  // s, far beyond the 300 s run here.
  rtc.write(Rtc::RTCALM, 1, 0x40 | 0x03);  // 00:01:05 only: already passed
  scheduler.advance_to(300 * kPicosPerSecond);
  EXPECT_EQ(interrupts.count(INT_RTC), 3u);
}

}  // namespace
}  // namespace vboard
