// The remote protocol engine on strings: framing, every packet kind it answers, and the error
// replies that malformed packets get (never a crash, never silence where GDB waits).
#include "gdb/protocol.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace vboard::gdb {
namespace {

// A machine with the 17 core registers, a banked one and a read-only one of another feature,
// and 256 bytes of memory at 0x1000; it records what GDB asked.
class FakeTarget : public Target {
 public:
  // Numbers 0 to 16 are the core set, 17 is sp_irq and 18 is ttb. The packets write register
  // numbers in hex, so "p12" would mean ttb and "p13" (19) is the first number past the end, which
  // the error table relies on.
  static constexpr unsigned kRegisters = kCoreRegisters + 2;
  std::uint32_t regs[kRegisters] = {};
  std::uint8_t memory[256] = {};
  // Register writes that succeed, point changes, resumes, interrupts, monitor text, detach and
  // kill are recorded in order; register reads and memory accesses are not. Several tests compare
  // the whole vector, so recording one more kind of call here would break them.
  std::vector<std::string> calls;

  unsigned register_count() const override { return kRegisters; }
  RegisterSpec register_spec(unsigned n) const override {
    // RegisterSpec carries bare pointers, so the strings behind them must outlive the call. Being
    // static, this array keeps each c_str() valid after the return.
    static const std::string names[] = {"r0",  "r1",  "r2",  "r3", "r4", "r5", "r6",   "r7",     "r8", "r9",
                                        "r10", "r11", "r12", "sp", "lr", "pc", "cpsr", "sp_irq", "ttb"};
    if (n == kCoreRegisters + 1) return {names[n].c_str(), "org.example.cp15", "uint32", "cp15"};
    if (n == kCoreRegisters) return {names[n].c_str(), "org.example.banked", "data_ptr", nullptr};
    return {names[n].c_str(), "org.gnu.gdb.arm.core", n == 15 ? "code_ptr" : "uint32", nullptr};
  }
  std::uint32_t read_register(unsigned n) override { return regs[n]; }
  bool write_register(unsigned n, std::uint32_t value) override {
    // The refusal comes before the record, so a rejected write leaves neither a changed register
    // nor an entry in `calls`. "P12=00000000" takes this path and gets E05.
    if (n == kCoreRegisters + 1) return false;
    regs[n] = value;
    calls.push_back("reg " + std::to_string(n));
    return true;
  }
  bool read_memory(std::uint32_t address, std::uint8_t* data, std::size_t size) override {
    // The lower bound is tested first because the unsigned subtraction would wrap below 0x1000.
    // The range is refused as a whole, with nothing copied: four bytes at 0x10FE give 254 + 4 =
    // 258, past the 256 available. A size of zero inside the range succeeds.
    if (address < 0x1000 || address - 0x1000 + size > sizeof memory) return false;
    std::copy_n(memory + (address - 0x1000), size, data);
    return true;
  }
  bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t size) override {
    if (address < 0x1000 || address - 0x1000 + size > sizeof memory) return false;
    std::copy_n(data, size, memory + (address - 0x1000));
    return true;
  }
  bool insert_point(PointKind kind, std::uint32_t address, std::uint32_t length) override {
    calls.push_back("insert " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(address) + " " +
                    std::to_string(length));
    // Address 0xBAD is the one that the fake refuses, which lets a test reach the E04 reply. The
    // attempt is still recorded, because the push comes first.
    return address != 0xBAD;
  }
  // The length is left out of the record, so a removal shows only its kind and address, unlike an
  // insertion.
  bool remove_point(PointKind kind, std::uint32_t address, std::uint32_t) override {
    calls.push_back("remove " + std::to_string(static_cast<int>(kind)) + " " + std::to_string(address));
    return true;
  }
  // Nothing runs here: the call is recorded and control returns at once. A test plays the machine
  // itself by calling Protocol::stopped() when the resume is to end.
  void resume(bool step) override { calls.push_back(step ? "step" : "continue"); }
  void reverse(bool step) override { calls.push_back(step ? "reverse step" : "reverse continue"); }
  void interrupt() override { calls.push_back("interrupt"); }
  std::string monitor(const std::string& command) override {
    calls.push_back("monitor " + command);
    // 1500 characters are more than one console packet takes, so this answer forces the reply to
    // be split; "quiet" covers the opposite case, no text at all.
    if (command == "long") return std::string(1500, 'x');
    if (command == "quiet") return "";
    return command != "bad" ? "did " + command + "\n" : "no such command\n";
  }
  void detach() override { calls.push_back("detach"); }
  void kill() override { calls.push_back("kill"); }
};

// The order of the members matters: `protocol` keeps a reference to `target`, so the target is
// constructed before it and destroyed after it.
struct Session {
  FakeTarget target;
  Protocol protocol{target};
  // Sends one well-formed packet and returns everything the stub answered.
  std::string ask(const std::string& payload) {
    // The answer is all the output gathered so far, including the leading '+' while
    // acknowledgements are on. Output left over from an earlier receive() or stopped() would come
    // back in front of it, so tests take that first.
    protocol.receive(frame(payload));
    return protocol.take_output();
  }
};

TEST(PacketFraming, ChecksumsEscapesAndBytesOutsidePackets) {
  // The checksum is the sum of the payload bytes modulo 256, in two hex digits: 0x4F + 0x4B =
  // 0x9A.
  EXPECT_EQ(frame("OK"), "$OK#9a");
  // '#' (0x23) goes as '}' 0x03; the checksum covers the escaped bytes: 0x61 + 0x7D + 0x03 + 0x62.
  EXPECT_EQ(frame("a#b"),
            "$a}\x03"
            "b#43");
  PacketReader reader;
  std::vector<FrameEvent> events;
  // A packet split over three reads, an escaped '}' inside, acknowledgements and Ctrl-C around it.
  const std::string packet = frame(std::string("X1,1:") + '}');
  reader.feed("+" + packet.substr(0, 3), events);
  // This piece ends right after the escape byte '}', and the byte it modifies (0x5D, which is 0x7D
  // ^ 0x20) opens the next one. The reader therefore has to remember a pending escape between
  // calls, not just the bytes gathered.
  reader.feed(packet.substr(3, 4), events);
  reader.feed(packet.substr(7) + "-\x03", events);
  // ASSERT rather than EXPECT, since the lines below index the vector and would read past its end
  // if an event were absent.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, FrameEvent::Ack);
  EXPECT_EQ(events[1].kind, FrameEvent::Packet);
  EXPECT_EQ(events[1].payload, "X1,1:}");
  EXPECT_EQ(events[2].kind, FrameEvent::Nack);
  EXPECT_EQ(events[3].kind, FrameEvent::Interrupt);
}

TEST(PacketFraming, HexFieldsRefuseWhatIsNotHex) {
  std::uint32_t value = 0;
  EXPECT_TRUE(parse_hex32("30000000", value));
  EXPECT_EQ(value, 0x30000000u);
  // An empty field is an error and not zero, the whole field must be hex digits, and a ninth digit
  // (33 bits) is refused instead of being cut. A strtoul-style parser would let "-1" and the
  // leading part of "1 2" through.
  for (const char* bad : {"", "x1", "1 2", "100000000", "-1"}) EXPECT_FALSE(parse_hex32(bad, value)) << bad;
  std::vector<std::uint8_t> bytes;
  EXPECT_FALSE(from_hex("abc", bytes));
  EXPECT_FALSE(from_hex("zz", bytes));
  // Registers travel in the target's byte order, lowest byte first, so the digits are not those of
  // the number as written.
  EXPECT_EQ(register_hex(0x12345678), "78563412");
}

// Malformed and unknown packets: each gets the reply the protocol defines for it.
TEST(ProtocolErrors, MalformedPacketsGetErrorReplies) {
  // A '-' means the frame itself was damaged; a '+' followed by a reply means it arrived whole but
  // its content was refused. An empty reply says "not supported", E01 covers arguments that do not
  // parse, and the other codes tell refusals apart. A length of ffffffff parses and is too large
  // (E02), while 100000000 does not fit 32 bits and so fails to parse (E01).
  const struct {
    const char* what;
    std::string sent;  // raw bytes
    std::string reply;
  } cases[] = {
      {"bad checksum", "$g#00", "-"},
      {"checksum digits not hex", "$g#zz", "-"},
      {"unknown packet", frame("qNoSuchThing"), "+" + frame("")},
      {"unknown letter", frame("y"), "+" + frame("")},
      {"empty packet", frame(""), "+" + frame("")},
      {"packet beyond the packet size", frame("m" + std::string(20000, '0')), "+" + frame("E02")},
      {"huge read length", frame("m1000,ffffffff"), "+" + frame("E02")},
      {"length beyond 32 bits", frame("m1000,100000000"), "+" + frame("E01")},
      {"non-hex address", frame("mzz,4"), "+" + frame("E01")},
      {"read without length", frame("m1000"), "+" + frame("E01")},
      {"unreadable memory", frame("m0,4"), "+" + frame("E0e")},
      {"non-hex register number", frame("pq"), "+" + frame("E01")},
      {"no such register", frame("p13"), "+" + frame("E03")},
      {"a register written another way", frame("P12=00000000"), "+" + frame("E05")},
      {"register value too short", frame("P1=1234"), "+" + frame("E01")},
      {"register write without value", frame("P1"), "+" + frame("E01")},
      {"G of the wrong length", frame("G0011"), "+" + frame("E01")},
      {"non-hex memory data", frame("M1000,2:zzzz"), "+" + frame("E01")},
      {"data shorter than its length", frame("M1000,4:00"), "+" + frame("E01")},
      {"write outside memory", frame("M0,1:00"), "+" + frame("E0e")},
      {"binary data of the wrong length", frame("X1000,3:ab"), "+" + frame("E01")},
      {"breakpoint type unknown", frame("Z9,1000,4"), "+" + frame("")},
      {"breakpoint without kind", frame("Z0,1000"), "+" + frame("E01")},
      {"breakpoint refused", frame("Z0,bad,4"), "+" + frame("E04")},
      {"monitor text not hex", frame("qRcmd,zz"), "+" + frame("E01")},
      {"step with a bad address", frame("sxyz"), "+" + frame("E01")},
      {"continue with a bad signal", frame("Cxx"), "+" + frame("E01")},
      {"vCont of an unknown action", frame("vCont;r1,2"), "+" + frame("E01")},
      {"vCont for another thread", frame("vCont;s:2"), "+" + frame("E01")},
      {"features of another annex", frame("qXfer:features:read:other.xml:0,10"), "+" + frame("E0e")},
  };
  for (const auto& c : cases) {
    Session s;
    // The bytes go in raw, not through ask(), which would frame them again and give the first two
    // cases a correct checksum.
    s.protocol.receive(c.sent);
    EXPECT_EQ(s.protocol.take_output(), c.reply) << c.what;
    // This matters most for the refused resumes, such as "sxyz" and "vCont;s:2": an error reply
    // must not leave the engine waiting for a stop that will not come.
    EXPECT_FALSE(s.protocol.running()) << c.what;
    // The session goes on after the error.
    EXPECT_EQ(s.ask("qC"), "+" + frame("QC1")) << c.what;
  }
}

TEST(ProtocolErrors, RepeatsTheLastReplyOnNack) {
  Session s;
  const std::string first = s.ask("qC");
  s.protocol.receive("-");
  // The repeat is the framed packet alone. substr(1) drops the '+' that acknowledged the request,
  // as a '-' is not itself acknowledged.
  EXPECT_EQ(s.protocol.take_output(), first.substr(1));
}

TEST(Protocol, RegistersInTheDescriptionsOrderWithCpsrLast) {
  Session s;
  // Each byte of register n holds n, so a value read back tells which register it came from:
  // number 17 reads as 0x11111111.
  for (unsigned n = 0; n < FakeTarget::kRegisters; ++n) s.target.regs[n] = 0x01010101u * n;
  // 'g' carries the core registers; the others are read and written one by one.
  const std::string all = s.ask("g");
  // One '+', four framing characters ('$', '#' and two checksum digits) and eight digits for each
  // of 17 registers make 141. A banked register slipping into 'g' would add eight.
  ASSERT_EQ(all.size(), 1 + 4 + 8 * Target::kCoreRegisters);
  EXPECT_EQ(s.ask("p11"), "+" + frame(register_hex(0x11111111)));
  EXPECT_EQ(s.ask("P11=00f0ff33"), "+" + frame("OK"));
  EXPECT_EQ(s.target.regs[17], 0x33fff000u);
  // CPSR is number 16, so its digits start after "+$" and 16 registers of eight digits, at offset
  // 130.
  EXPECT_EQ(all.substr(2 + 8 * 16, 8), register_hex(0x10101010));
  EXPECT_EQ(s.ask("p10"), "+" + frame(register_hex(0x10101010)));
  EXPECT_EQ(s.ask("Pf=00100030"), "+" + frame("OK"));
  EXPECT_EQ(s.target.regs[15], 0x30001000u);
  // G writes CPSR before the banked registers, so they land in the mode it selects.
  s.target.calls.clear();
  std::string g = "G";
  for (unsigned n = 0; n < Target::kCoreRegisters; ++n) g += register_hex(n);
  EXPECT_EQ(s.ask(g), "+" + frame("OK"));
  // CPSR is last in the packet but must be the first write. In the other order, sp and lr would go
  // to the banks of the old mode. The earlier P writes had to be cleared for front() to show this.
  EXPECT_EQ(s.target.calls.front(), "reg 16");
  EXPECT_EQ(s.target.regs[13], 13u);
}

TEST(Protocol, MemoryAsHexAndAsEscapedBinary) {
  Session s;
  EXPECT_EQ(s.ask("M1004,4:deadbeef"), "+" + frame("OK"));
  // The read starts one byte before the data and ends one byte after it, so the zeros at both ends
  // show that the write touched just its four bytes.
  EXPECT_EQ(s.ask("m1003,6"), "+" + frame("00deadbeef00"));
  // X carries raw bytes; '#', '$', '}' and '*' travel escaped.
  EXPECT_EQ(s.ask(std::string("X1010,4:#$}*")), "+" + frame("OK"));
  EXPECT_EQ(s.ask("m1010,4"), "+" + frame("23247d2a"));
  // GDB sends an X packet of length zero to find out whether binary writes are supported, so an
  // empty write has to answer OK and not a length error.
  EXPECT_EQ(s.ask("X1010,0:"), "+" + frame("OK"));
}

TEST(Protocol, BreakpointsAndWatchpointsOfEveryType) {
  Session s;
  // Addresses are hex here and decimal in the record below: 0x18 becomes 24. The last packet has a
  // condition list after the ';', and the length handed to the target must still be 4.
  for (const char* packet : {"Z0,30000100,4", "Z1,18,4", "Z2,30800000,1", "Z3,30800004,4", "Z4,30800008,2",
                             "z2,30800000,1", "Z0,30000200,4;X3,220027"})
    EXPECT_EQ(s.ask(packet), "+" + frame("OK")) << packet;
  EXPECT_EQ(s.target.calls, (std::vector<std::string>{"insert 0 805306624 4", "insert 1 24 4", "insert 2 813694976 1",
                                                      "insert 3 813694980 4", "insert 4 813694984 2",
                                                      "remove 2 813694976", "insert 0 805306880 4"}));
}

TEST(Protocol, ResumesAnswerWithTheStopThatEndsThem) {
  Session s;
  s.target.regs[15] = 0x30000040;
  s.target.regs[16] = 0x600000D3;
  EXPECT_EQ(s.ask("vCont?"), "+" + frame("vCont;c;C;s;S"));
  // The leftmost action that fits a thread applies to it, so thread 1 steps and the trailing
  // default 'c' has no effect; the record below holds "step" and no "continue".
  EXPECT_EQ(s.ask("vCont;s:1;c"), "+");  // acknowledged; the reply is the stop
  EXPECT_TRUE(s.protocol.running());
  s.protocol.receive("\x03");  // Ctrl-C while running
  EXPECT_EQ(s.target.calls, (std::vector<std::string>{"step", "interrupt"}));
  s.protocol.stopped(Stop{});
  // In T05, 05 is the signal; 0f and 10 are the hex numbers of pc and cpsr, each followed by its
  // value lowest byte first. The match is exact, so it also shows that Ctrl-C produced no output
  // of its own.
  EXPECT_EQ(s.protocol.take_output(), frame("T050f:40000030;10:d3000060;thread:1;"));
  EXPECT_FALSE(s.protocol.running());

  // A message becomes a console packet, with a newline added, ahead of the stop reply. Exit codes
  // and signals are two hex digits: 74 gives W4a and 15 gives X0f. Watch addresses are padded to
  // eight digits, so 4 gives 00000004.
  const struct {
    const char* resume;
    Stop stop;
    std::string reply;
  } cases[] = {
      {"c", Stop{Stop::Breakpoint, kSigTrap, PointKind::SoftwareBreakpoint},
       frame("T050f:40000030;10:d3000060;swbreak:;thread:1;")},
      {"s", Stop{Stop::Breakpoint, kSigTrap, PointKind::HardwareBreakpoint},
       frame("T050f:40000030;10:d3000060;hwbreak:;thread:1;")},
      {"c", Stop{Stop::Watchpoint, kSigTrap, PointKind::WriteWatchpoint, 0x30800010},
       frame("T050f:40000030;10:d3000060;watch:30800010;thread:1;")},
      {"C05", Stop{Stop::Watchpoint, kSigTrap, PointKind::ReadWatchpoint, 0x50000024},
       frame("T050f:40000030;10:d3000060;rwatch:50000024;thread:1;")},
      {"vCont;c", Stop{Stop::Watchpoint, kSigTrap, PointKind::AccessWatchpoint, 4},
       frame("T050f:40000030;10:d3000060;awatch:00000004;thread:1;")},
      {"c", Stop{Stop::Signal, kSigInt}, frame("T020f:40000030;10:d3000060;thread:1;")},
      {"c", Stop{Stop::Signal, kSigSegv, PointKind::SoftwareBreakpoint, 0, 0, "unassigned read"},
       frame("O" + to_hex("unassigned read\n")) + frame("T0b0f:40000030;10:d3000060;thread:1;")},
      {"c", Stop{Stop::Exited, kSigTrap, PointKind::SoftwareBreakpoint, 0, 1}, frame("W01")},
      {"c", Stop{Stop::Exited, kSigTrap, PointKind::SoftwareBreakpoint, 0, 74, "vboard: cannot write x.png"},
       frame("O" + to_hex("vboard: cannot write x.png\n")) + frame("W4a")},
      {"c", Stop{Stop::Terminated, 15}, frame("X0f")},
      {"bs", Stop{}, frame("T050f:40000030;10:d3000060;thread:1;")},
      {"bc", Stop{Stop::Watchpoint, kSigTrap, PointKind::WriteWatchpoint, 0x30800010},
       frame("T050f:40000030;10:d3000060;watch:30800010;thread:1;")},
      {"bc", Stop{Stop::Signal, kSigTrap, PointKind::SoftwareBreakpoint, 0, 0, "", true},
       frame("T050f:40000030;10:d3000060;replaylog:begin;thread:1;")},
  };
  // The later '?' is compared with the text from the last '$' on, because the console message is
  // not repeated, only the stop. Ended runs are left out, as their session is over.
  for (const auto& c : cases) {
    Session t;
    t.target.regs[15] = 0x30000040;
    t.target.regs[16] = 0x600000D3;
    EXPECT_EQ(t.ask(c.resume), "+") << c.resume;
    t.protocol.stopped(c.stop);
    EXPECT_EQ(t.protocol.take_output(), c.reply) << c.resume;
    // '?' repeats the stop for a debugger that asks again.
    if (c.stop.kind != Stop::Exited && c.stop.kind != Stop::Terminated)
      EXPECT_EQ(t.ask("?"), "+" + c.reply.substr(c.reply.rfind('$'))) << c.resume;
  }
}

TEST(Protocol, ResumeAtAnAddressSetsThePcFirst) {
  Session s;
  EXPECT_EQ(s.ask("s30000100"), "+");
  EXPECT_EQ(s.target.regs[15], 0x30000100u);
  // The order is the point: stepping before the PC is written would run the instruction at the old
  // address.
  EXPECT_EQ(s.target.calls, (std::vector<std::string>{"reg 15", "step"}));
}

TEST(Protocol, TargetDescriptionInPiecesAndMonitorCommands) {
  Session s;
  const std::string features = s.ask("qSupported:multiprocess+;swbreak+");
  for (const char* feature : {"qXfer:features:read+", "ReverseStep+", "ReverseContinue+"})
    EXPECT_NE(features.find(feature), std::string::npos) << feature << " in " << features;
  // In pieces of 0x40 bytes: 'm' while more follows, 'l' with the last.
  std::string xml;
  for (std::size_t offset = 0;;) {
    char request[64];
    // The offset goes out in hex, like the other numbers of the protocol. In decimal, the second
    // request would ask for 0x64 instead of 0x40 and skip part of the text.
    std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,40", offset);
    const std::string reply = s.ask(request);
    // "+$", the marker and "#cs" are six characters, the shortest valid piece; the substr() and
    // body[0] below depend on that.
    ASSERT_GE(reply.size(), 6u);
    const std::string body = reply.substr(2, reply.size() - 5);  // between "+$" and "#cs"
    xml += body.substr(1);
    // The marker letter is not part of the document and is not counted. The body is used as it
    // travelled, so an escaped character would count as two and shift the next offset.
    offset += body.size() - 1;
    if (body[0] == 'l') break;
    ASSERT_EQ(body[0], 'm');
    ASSERT_LT(offset, 10000u);
  }
  EXPECT_EQ(xml, Protocol::target_description(s.target));
  // Each feature once, its registers numbered in order, with their types and groups.
  for (const char* expected :
       {"<feature name=\"org.gnu.gdb.arm.core\">\n    <reg name=\"r0\" bitsize=\"32\" type=\"uint32\" regnum=\"0\"/>",
        "<reg name=\"cpsr\" bitsize=\"32\" type=\"uint32\" regnum=\"16\"/>\n  </feature>\n"
        "  <feature name=\"org.example.banked\">\n    <reg name=\"sp_irq\" bitsize=\"32\" type=\"data_ptr\" "
        "regnum=\"17\"/>",
        "<reg name=\"ttb\" bitsize=\"32\" type=\"uint32\" regnum=\"18\" group=\"cp15\"/>\n  </feature>\n</target>\n"})
    EXPECT_NE(xml.find(expected), std::string::npos) << expected << "\n" << xml;
  // Monitor text comes as console output in pieces, then OK, whether the command worked or not.
  EXPECT_EQ(s.ask("qRcmd," + to_hex("time")), "+" + frame("O" + to_hex("did time\n")) + frame("OK"));
  EXPECT_EQ(s.ask("qRcmd," + to_hex("bad")), "+" + frame("O" + to_hex("no such command\n")) + frame("OK"));
  EXPECT_EQ(s.ask("qRcmd," + to_hex("quiet")), "+" + frame("OK"));
  // The split counts bytes of text, not hex digits: 1500 is 1024 + 476, and the first packet
  // carries 2048 digits.
  EXPECT_EQ(s.ask("qRcmd," + to_hex("long")), "+" + frame("O" + to_hex(std::string(1024, 'x'))) +
                                                  frame("O" + to_hex(std::string(476, 'x'))) + frame("OK"));
}

TEST(Protocol, NoAckModeDetachAndKill) {
  Session s;
  EXPECT_EQ(s.ask("QStartNoAckMode"), "+" + frame("OK"));
  // The request that turns the mode on is itself still acknowledged; the '+' disappears from the
  // next packet on.
  EXPECT_EQ(s.ask("qC"), frame("QC1"));
  s.protocol.receive("$g#00");  // a bad checksum: dropped, nobody would repeat it
  EXPECT_EQ(s.protocol.take_output(), "");
  EXPECT_EQ(s.ask("D"), frame("OK"));
  EXPECT_TRUE(s.protocol.finished());
  Session k;
  // Detach is answered with OK, but a kill gets just its acknowledgement. It needs a new session,
  // because the first one is finished and has acknowledgements off.
  EXPECT_EQ(k.ask("k"), "+");
  EXPECT_TRUE(k.protocol.finished());
  EXPECT_EQ(k.target.calls, std::vector<std::string>{"kill"});
}

}  // namespace
}  // namespace vboard::gdb
