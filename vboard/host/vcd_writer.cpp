/*
 * Turns wire changes into dump text: the constructor sends the whole header at once, then change()
 * and finish() both go through at(), which writes a time line when the nanosecond differs from the
 * last one written.
 */
#include "host/vcd_writer.hpp"

namespace vboard {

VcdWriter::VcdWriter(const std::string& scope, const std::vector<std::string>& wires,
                     std::function<void(std::string_view)> write)
    : write_(std::move(write)) {
  std::string header = "$version vboard $end\n$timescale 1 ns $end\n$scope module " + scope + " $end\n";
  for (std::size_t n = 0; n < wires.size(); ++n) {
    codes_.push_back(std::string(1, static_cast<char>('!' + n)));  // one printable character each
    header += "$var wire 1 " + codes_.back() + " " + wires[n] + " $end\n";
  }
  header += "$upscope $end\n$enddefinitions $end\n";
  write_(header);
}

void VcdWriter::at(Picos time) {
  // Cut to whole nanoseconds, so changes at 1200 ps and 1900 ps share the line "#1".
  const Picos unit_time = time / kTimeUnit;
  if (unit_time == written_time_) return;
  written_time_ = unit_time;
  write_("#" + std::to_string(unit_time) + "\n");
}

void VcdWriter::change(Picos time, int wire, bool level) {
  at(time);
  write_((level ? "1" : "0") + codes_[static_cast<std::size_t>(wire)] + "\n");
}

void VcdWriter::finish(Picos end) { at(end); }

}  // namespace vboard
