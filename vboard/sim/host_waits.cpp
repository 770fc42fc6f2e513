/*
 * Keeps one function pointer for the process and calls it afresh at each ask.
 */
#include "sim/host_waits.hpp"

namespace vboard {
namespace {

bool (*question)() = nullptr;

}  // namespace

void give_up_waiting_when(bool (*run_must_end)()) { question = run_must_end; }

bool giving_up_waiting() { return question != nullptr && question(); }

}  // namespace vboard
