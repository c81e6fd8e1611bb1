// The one way a nesko-worker process ends.
#pragma once

namespace nesko {

// Lets the log sink write the lines already queued (waiting about a second at
// most, so a stuck standard output cannot hold the exit), flushes standard
// output under the log writer's lock, then ends the process at once with
// `status`: no exit handlers, no static destructors, no interpreter
// finalisation. Safe to call from any thread.
[[noreturn]] void exit_process(int status);

}  // namespace nesko
