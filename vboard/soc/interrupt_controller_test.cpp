/*
 * Drives the interrupt controller as a guest and the board would, through register accesses and
 * request calls, and checks the registers, the two interrupt lines and the reported mistakes. The
 * fixture records the line levels at each on_change, so tests can check how often the lines moved
 * as well as where they ended. Tests of priority queue their requests while masked, unmask them
 * together and let service_order() play the handler until nIRQ drops. GoogleTest builds a new
 * fixture for each test, so the recorded changes start empty.
 */
#include "soc/interrupt_controller.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sim/scheduler.hpp"

namespace vboard {
namespace {

using IC = InterruptController;

class InterruptControllerTest : public testing::Test {
 protected:
  InterruptControllerTest() {
    ic.on_change = [this] { line_changes.push_back({ic.irq_asserted(), ic.fiq_asserted()}); };
  }
  std::uint32_t reg(std::uint32_t offset) { return ic.read(offset, 4); }
  // What an interrupt handler does: clear the served source in SRCPND and INTPND.
  void acknowledge() {
    // INTPND is read once and used for both writes. SRCPND has to go first: the INTPND write
    // arbitrates at once and would grant the same source again if its SRCPND bit were still set.
    const std::uint32_t pending = reg(IC::INTPND);
    ic.write(IC::SRCPND, 4, pending);
    ic.write(IC::INTPND, 4, pending);
  }
  // Serves every unmasked request in turn and returns the order in which INTOFFSET named them.
  std::vector<int> service_order() {
    std::vector<int> order;
    // The limit is above the 32 sources, so it ends the loop if a request keeps coming back, as a
    // parent does while its sub-source is pending.
    while (ic.irq_asserted() && order.size() < 40) {
      order.push_back(static_cast<int>(reg(IC::INTOFFSET)));
      acknowledge();
    }
    return order;
  }

  // The declaration order matters: the diagnostics are built on the scheduler and the controller
  // on the diagnostics, and they are destroyed in reverse.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  InterruptController ic{diagnostics};
  std::vector<std::pair<bool, bool>> line_changes;  // (irq, fiq) after each on_change
};

TEST_F(InterruptControllerTest, ResetValuesAreTheChips) {
  // With the mask open and the priorities changed, the request below is granted, so SRCPND, INTPND
  // and INTOFFSET also hold something for reset() to undo.
  ic.write(IC::INTMSK, 4, 0);
  ic.write(IC::PRIORITY, 4, 0);
  ic.request(INT_TIMER0);
  ic.reset();
  const struct {
    std::uint32_t offset, value;
  } expected[] = {{IC::SRCPND, 0}, {IC::INTMOD, 0},    {IC::INTMSK, 0xFFFFFFFF}, {IC::PRIORITY, 0x7F},
                  {IC::INTPND, 0}, {IC::INTOFFSET, 0}, {IC::SUBSRCPND, 0},       {IC::INTSUBMSK, 0x7FFF}};
  for (const auto& e : expected) EXPECT_EQ(reg(e.offset), e.value) << "register at +0x" << std::hex << e.offset;
  EXPECT_FALSE(ic.irq_asserted());
}

TEST_F(InterruptControllerTest, MaskedRequestStaysPendingUntilUnmasked) {
  ic.request(INT_TIMER0);
  EXPECT_EQ(reg(IC::SRCPND), 1u << INT_TIMER0) << "a masked request did not reach SRCPND";
  EXPECT_FALSE(ic.irq_asserted()) << "nIRQ asserted for a masked source";
  EXPECT_EQ(reg(IC::INTPND), 0u);

  // No new request is needed: the write of INTMSK runs the arbitration, which finds the bit
  // waiting in SRCPND.
  ic.write(IC::INTMSK, 4, ~(1u << INT_TIMER0));
  EXPECT_TRUE(ic.irq_asserted());
  EXPECT_EQ(reg(IC::INTPND), 1u << INT_TIMER0);
  EXPECT_EQ(reg(IC::INTOFFSET), static_cast<std::uint32_t>(INT_TIMER0));
  // A single entry shows that the masked request did not trigger on_change and that the unmasking
  // did so once.
  EXPECT_EQ(line_changes, (std::vector<std::pair<bool, bool>>{{true, false}}));
}

// A block that leaves a masked source's requests for later makes them when SRCPND is read or
// written or INTMSK changes; a polling loop on SRCPND is told when such a request comes.
TEST_F(InterruptControllerTest, RequestsLeftForLaterAreMadeBeforeSrcpndIsLookedAt) {
  int looks = 0;
  bool waiting = false;
  ic.on_look = [&] {
    ++looks;
    // request() does not call on_look itself, so making a request from inside the hook does not
    // recurse.
    if (waiting) ic.request(INT_TIMER1);
    waiting = false;
  };
  ic.next_waiting_request = [&] { return waiting ? Picos{5000} : kNever; };
  waiting = true;
  EXPECT_TRUE(ic.masked(INT_TIMER1));
  // The value holds up to the waiting request at 5000. Asking at 5000 itself gives no steady
  // value, because the limit must lie after the time asked about. Neither call runs the hook, so
  // looks is still 0 here.
  EXPECT_EQ(ic.steady_read(IC::SRCPND, 4, 4000)->until, 5000u);
  EXPECT_FALSE(ic.steady_read(IC::SRCPND, 4, 5000)) << "the request may have come";
  EXPECT_EQ(reg(IC::SRCPND), 1u << INT_TIMER1);
  ic.write(IC::SRCPND, 4, 1u << INT_TIMER1);
  ic.write(IC::INTMSK, 4, ~(1u << INT_TIMER1));
  EXPECT_EQ(looks, 4) << "a read, a write of SRCPND, and both sides of the INTMSK write";
  EXPECT_FALSE(ic.masked(INT_TIMER1));
}

TEST_F(InterruptControllerTest, TimerHandlerSequenceClearsEverythingPending) {
  ic.write(IC::INTMSK, 4, ~(1u << INT_TIMER0));
  ic.request(INT_TIMER0);
  // It sets a SRCPND bit but cannot be granted, which lets the test see that the handler's write
  // clears it too: the value read back has both bits set.
  ic.request(INT_UART0);  // masked, pending alongside
  // SRCPND |= timer bit (clears all pending), then INTPND = INTPND.
  ic.write(IC::SRCPND, 4, reg(IC::SRCPND) | (1u << INT_TIMER0));
  // SRCPND is already empty, so freeing INTPND grants nothing and nIRQ drops. That makes two line
  // changes, one up and one down.
  ic.write(IC::INTPND, 4, reg(IC::INTPND));
  EXPECT_EQ(reg(IC::SRCPND), 0u);
  EXPECT_EQ(reg(IC::INTPND), 0u);
  EXPECT_EQ(reg(IC::INTOFFSET), 0u);
  EXPECT_FALSE(ic.irq_asserted()) << "nIRQ still asserted after the handler cleared its request";
  EXPECT_EQ(line_changes.size(), 2u);
}

TEST_F(InterruptControllerTest, IntpndHoldsOneSourceUntilCleared) {
  ic.write(IC::INTMSK, 4, 0);
  // Clears the rotation bits as well as the orders, so the grants below do not alter the
  // priorities.
  ic.write(IC::PRIORITY, 4, 0);
  ic.request(INT_TIMER3);
  ic.request(INT_EINT0);  // higher priority, but arrives after TIMER3 was granted
  EXPECT_EQ(reg(IC::INTPND), 1u << INT_TIMER3) << "INTPND changed while a grant was outstanding";
  ic.write(IC::INTMSK, 4, 0xFFFFFFFF);
  EXPECT_TRUE(ic.irq_asserted()) << "masking the granted source dropped nIRQ before INTPND was cleared";
  ic.write(IC::INTMSK, 4, 0);
  ic.write(IC::INTPND, 4, 1u << INT_EINT1);  // not the granted bit: no effect
  EXPECT_EQ(reg(IC::INTPND), 1u << INT_TIMER3);
  // EINT0 has been waiting in SRCPND since its request and is granted when the handler clears
  // TIMER3's INTPND bit.
  EXPECT_EQ(service_order(), (std::vector<int>{INT_TIMER3, INT_EINT0}));
}

TEST_F(InterruptControllerTest, FixedPriorityFollowsArbSel) {
  const struct {
    const char* what;
    // The shifts place a value in one ARB_SEL field: bit 11 starts ARB_SEL2 and bit 19 starts
    // ARB_SEL6. The ARB_MODE bits stay 0, so no order rotates while a case is served.
    std::uint32_t priority;
    std::vector<int> requests;
    std::vector<int> order;
  } cases[] = {
      {"arbiter 0 before arbiter 2, REQ order within",
       0,
       {INT_TIMER1, INT_TIMER0, INT_EINT3, INT_EINT1},
       {INT_EINT1, INT_EINT3, INT_TIMER0, INT_TIMER1}},
      {"arbiter 5 last in the second level", 0, {INT_ADC, INT_UART0, INT_SPI0}, {INT_SPI0, INT_UART0, INT_ADC}},
      {"ARB_SEL2 = 1: REQ2,3,4 before REQ1",
       1u << 11,
       {INT_TIMER1, INT_TIMER2, INT_TIMER4},
       {INT_TIMER2, INT_TIMER4, INT_TIMER1}},
      {"ARB_SEL2 = 3: REQ4 first of REQ1-4, REQ0 above all, REQ5 below all",
       3u << 11,
       {INT_UART2, INT_TIMER1, INT_TIMER4, INT_TIMER0},
       {INT_TIMER0, INT_TIMER4, INT_TIMER1, INT_UART2}},
      {"ARB_SEL6 = 2: arbiters 3,4 before 1,2",
       2u << 19,
       {INT_TIMER0, INT_EINT4_7, INT_LCD, INT_NFCON, INT_EINT0},
       {INT_EINT0, INT_LCD, INT_NFCON, INT_EINT4_7, INT_TIMER0}},
  };
  for (const auto& c : cases) {
    // Masks every source again and empties the pending registers, so one case leaves nothing for
    // the next.
    ic.reset();
    ic.write(IC::PRIORITY, 4, c.priority);
    for (int source : c.requests) ic.request(source);  // all masked: they compete once unmasked
    // One write lets all the queued requests compete. Had the mask been open earlier, the first
    // request would have been granted on arrival, whatever its priority.
    ic.write(IC::INTMSK, 4, 0);
    EXPECT_EQ(service_order(), c.order) << c.what;
  }
}

TEST_F(InterruptControllerTest, RotationMovesTheGrantedRequestToTheBack) {
  // Reset PRIORITY: every arbiter rotating, ARB_SEL 0.
  ic.request(INT_TIMER1);
  ic.request(INT_TIMER2);
  ic.write(IC::INTMSK, 4, 0);
  EXPECT_EQ(reg(IC::INTOFFSET), static_cast<std::uint32_t>(INT_TIMER1));
  EXPECT_EQ((reg(IC::PRIORITY) >> 11 & 3u), 1u) << "ARB_SEL2 not rotated after granting REQ1";
  // The INTPND write in here grants TIMER2, which is REQ2 of arbiter 2, and so moves ARB_SEL2 from
  // 1 to 2.
  acknowledge();
  ic.request(INT_TIMER1);
  EXPECT_EQ(reg(IC::INTOFFSET), static_cast<std::uint32_t>(INT_TIMER2)) << "TIMER1 kept its place after being served";
  EXPECT_EQ((reg(IC::PRIORITY) >> 11 & 3u), 2u);
  // Arbiter 6 rotated too: arbiter 2 (its REQ2) was granted, so ARB_SEL6 = 2.
  EXPECT_EQ((reg(IC::PRIORITY) >> 19 & 3u), 2u);
}

TEST_F(InterruptControllerTest, SubSourceKeepsItsParentPendingWhileUnmasked) {
  ic.write(IC::INTMSK, 4, ~(1u << INT_UART0));
  // After reset INTSUBMSK masks the sub-sources, so this reaches SUBSRCPND and stops there.
  ic.request_sub(SUB_RXD0);
  EXPECT_EQ(reg(IC::SUBSRCPND), 1u << SUB_RXD0);
  EXPECT_EQ(reg(IC::SRCPND), 0u) << "a masked sub-source reached its parent";

  // Unmasking is enough to set the parent, since any register write brings SRCPND up to date.
  // INT_UART0 is unmasked, so it is granted in the same step.
  ic.write(IC::INTSUBMSK, 4, ~(1u << SUB_RXD0) & 0x7FFF);
  EXPECT_EQ(reg(IC::SRCPND), 1u << INT_UART0);
  EXPECT_EQ(reg(IC::INTOFFSET), static_cast<std::uint32_t>(INT_UART0));

  acknowledge();  // SRCPND cleared while SUBSRCPND still pending: the parent is set again
  EXPECT_EQ(reg(IC::SRCPND), 1u << INT_UART0);
  EXPECT_TRUE(ic.irq_asserted());

  // The sub-source has to be cleared before the parent. Its parent bit remains in SRCPND until the
  // acknowledge that follows.
  ic.write(IC::SUBSRCPND, 4, 1u << SUB_RXD0);
  acknowledge();
  EXPECT_EQ(reg(IC::SRCPND), 0u);
  EXPECT_FALSE(ic.irq_asserted());

  const struct {
    int sub, parent;
  } parents[] = {{SUB_TXD1, INT_UART1}, {SUB_ERR2, INT_UART2},   {SUB_TC, INT_ADC},
                 {SUB_CAM_P, INT_CAM},  {SUB_WDT, INT_WDT_AC97}, {SUB_AC97, INT_WDT_AC97}};
  ic.write(IC::INTSUBMSK, 4, 0);
  for (const auto& p : parents) {
    ic.write(IC::SRCPND, 4, 0xFFFFFFFF);
    ic.request_sub(p.sub);
    EXPECT_EQ(reg(IC::SRCPND), 1u << p.parent) << "sub-source " << p.sub;
    // Without this the sub-source would set its parent again after the SRCPND write of the next
    // round, and the comparison with a single bit would fail.
    ic.write(IC::SUBSRCPND, 4, 0x7FFF);
  }
}

TEST_F(InterruptControllerTest, FiqSourceBypassesTheArbiters) {
  ic.write(IC::INTMOD, 4, 1u << INT_TIMER4);
  ic.write(IC::INTMSK, 4, 0);
  ic.request(INT_TIMER4);
  EXPECT_TRUE(ic.fiq_asserted());
  EXPECT_FALSE(ic.irq_asserted()) << "an FIQ source was granted as an IRQ";
  EXPECT_EQ(reg(IC::INTPND), 0u);
  ic.write(IC::SRCPND, 4, 1u << INT_TIMER4);
  EXPECT_FALSE(ic.fiq_asserted());
  EXPECT_EQ(line_changes, (std::vector<std::pair<bool, bool>>{{false, true}, {false, false}}));

  // A single FIQ source is legal. The value 0x3 written next selects sources 0 and 1, and that is
  // reported.
  EXPECT_TRUE(diagnostics.mistakes().empty());
  ic.write(IC::INTMOD, 4, 0x3);
  ASSERT_EQ(diagnostics.mistakes().size(), 1u);
  EXPECT_NE(diagnostics.mistakes()[0].find("more than one FIQ source"), std::string::npos);
}

TEST_F(InterruptControllerTest, GuestAndBoardMistakesAreReported) {
  // Three guest mistakes in a row: writing a read-only register, reading an offset past the last
  // register and writing with a size of one byte.
  ic.write(IC::INTOFFSET, 4, 3);
  ic.read(0x20, 4);
  ic.write(IC::INTMSK, 1, 0);
  EXPECT_EQ(reg(IC::INTMSK), 0xFFFFFFFFu) << "a byte write changed INTMSK";
  ASSERT_EQ(diagnostics.mistakes().size(), 3u);
  EXPECT_NE(diagnostics.mistakes()[0].find("INTOFFSET (+0x14): write of 0x00000003 to a read-only register"),
            std::string::npos);
  // 32 is the first number past the last source. A bad source number comes from the board, not the
  // guest, so it is looked up in error() and not among the mistakes.
  ic.request(32);
  EXPECT_NE(diagnostics.error().find("unknown source 32"), std::string::npos) << diagnostics.error();
}

}  // namespace
}  // namespace vboard
