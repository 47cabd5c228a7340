#pragma once
// Letting go of the core objects when the process exits while JavaScript objects still hold them.
//
// At exit the runtime joins the background pool's threads, and the loops of a transfer engine or
// a token refresh end only when their object is released; an object the host never collected
// would make the exit wait for ever. Each wrapper registers a release here while it holds its
// core; one exit handler, installed after the pool exists so that it runs before the pool's own,
// runs every registered release and then waits, bounded, until none of the released objects still
// runs. If one does, it logs and ends the process with status 1 rather than hang.
// Registration and removal run on JavaScript threads; the handler on the exiting thread.
#include <functional>

namespace tidewell {

// Releases what `key` holds and returns a probe telling whether something released still runs.
using ExitRelease = std::function<std::function<bool()>()>;

// Registers (or replaces) the release for `key`; installs the exit handler on first use.
void add_exit_release(const void* key, ExitRelease release);
// Drops the release for `key` (a wrapper that is being destroyed).
void remove_exit_release(const void* key);

}  // namespace tidewell
