#pragma once

namespace base {

// Gives SIGPIPE its default action and unblocks it, whatever the process inherited, so that a
// write to a pipe whose reader has gone ends the process at that write.
void restoreDefaultSigpipe();

}  // namespace base
