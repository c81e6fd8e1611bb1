// The one way a nesko-worker process ends, and its exit statuses. Low in
// the module graph: anything that must end the process (the wedge watchdog,
// the signal watcher, main) includes it without reaching the worker's
// composition root.
#pragma once

namespace nesko {

// Exit statuses of a worker process.
inline constexpr int kExitClean = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitWedged = 87;
inline constexpr int kExitDrainTimeout = 88;
inline constexpr int kExitSecondSignal = 130;

// Lets the log sink write the lines already queued (waiting about a second at
// most, so a stuck standard output cannot hold the exit), flushes standard
// output under the log writer's lock, then ends the process at once with
// `status`: no exit handlers, no static destructors, no interpreter
// finalisation. Safe to call from any thread.
[[noreturn]] void exit_process(int status);

}  // namespace nesko
