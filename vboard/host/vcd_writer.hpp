// A Value Change Dump (IEEE 1364) of one-bit wires in board time, as GTKWave and PulseView read
// it: a header declaring the wires in one scope, the time unit 1 ns, then "#TIME" lines each
// followed by the wires that changed then. The text goes to `write` as it is produced, so a long
// run is never held in memory.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/time.hpp"

namespace vboard {

class VcdWriter {
 public:
  VcdWriter(const std::string& scope, const std::vector<std::string>& wires,
            std::function<void(std::string_view)> write);
  // Times never go back; a wire's first change gives its initial value.
  void change(Picos time, int wire, bool level);
  // The dump's last time, so that a viewer shows the run to its end.
  void finish(Picos end);

  static constexpr Picos kTimeUnit = kPicosPerNano;

 private:
  void at(Picos time);

  std::vector<std::string> codes_;
  std::function<void(std::string_view)> write_;
  Picos written_time_ = kNever;
};

}  // namespace vboard
