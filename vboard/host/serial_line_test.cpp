// A serial line on a pty, in the process: what the command-line tests cannot see from outside.
#include "host/serial_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vboard {
namespace {

// A pty whose other side nobody has opened yet has no client: ",wait" holds the board until the
// run is interrupted. (A fresh Linux pty shows no hang-up, and a board that took that for a
// client queued its banner in the pty, where a terminal program discards it on opening.)
TEST(PtyLine, WaitsUntilAClientOpensTheOtherSide) {
  SerialSpec spec;
  std::string error;
  ASSERT_TRUE(parse_serial_spec("pty,wait", spec, error)) << error;
  SerialLine line("serial0", spec);
  ASSERT_TRUE(line.open(error)) << error;
  int looks = 0;
  EXPECT_FALSE(line.wait_for_client([&looks] { return ++looks > 1; })) << "the line took nobody for a client";
  EXPECT_EQ(looks, 2);
}

}  // namespace
}  // namespace vboard
