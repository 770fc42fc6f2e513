// The one question every wait of the host asks between its short waits (for a slow reader of
// stdout, a pty's client to read, a debugger's next packet): must the run end now? The command
// line answers it (an ending signal came, the wall-clock limit passed); nothing else decides
// it, so that a signal ends a run within a few tens of milliseconds whatever the host waits on.
#pragma once

namespace vboard {

// Sets the question, once for the process (nullptr: never give up).
void give_up_waiting_when(bool (*run_must_end)());
// Its answer now (false without a question).
bool giving_up_waiting();

}  // namespace vboard
