// The advisory lock (flock) that keeps a file a tool appends to in the
// course of a long run to one writer at a time: a second survey started on
// the same CSV (a requeued task, a second terminal) is refused at once
// instead of interleaving its rows with the first one's, and so is a merge
// of a shard still being written.
#pragma once

#include <string>

namespace xt {

// Opens path for writing (created when create is set, with the mode fopen
// gives, never truncated here; an existing one, create unset, for reading
// too) and takes an exclusive lock on it without
// waiting. A file that is no regular file (a device, a FIFO) is opened
// unlocked. The descriptor, or -1 with one line in message: "'x' is locked:
// another program is writing it", "cannot write 'x': reason" or, for an
// existing one, "cannot read 'x': reason". The lock
// lasts until the descriptor is closed.
int OpenLockedForWriting(const char* path, bool create, std::string& message);

// Opens an existing path for reading and takes a shared lock on it without
// waiting: refused while a writer holds its lock, and holding off writers
// until the descriptor is closed. Devices and FIFOs as above. The
// descriptor, or -1 with one line in message: "'x' is locked: another
// program is writing it" or "cannot read 'x': reason".
int OpenLockedForReading(const char* path, std::string& message);

}  // namespace xt
