#pragma once

#include <functional>
#include <string_view>

// Appending one interval's ALL.TXT lines to the open file fd (opened for appending) as one block:
// under an exclusive flock, which also keeps out other programs that lock the same file. Threads
// of one process must also serialise their calls: flock does not exclude them from each other
// on a shared descriptor.
//
// Another program may hold the lock for as long as it likes, so the wait for it is taken in
// short steps that ask `stopping` in between. When it turns true while the lock is still held
// elsewhere, the wait ends and the result is false. A free lock is taken at once even while
// stopping (the block then costs no time and is not lost). Throws "Lock ALL.TXT" with the
// system's error text.
bool lock_all_txt(int fd, std::function<bool()> const& stopping);

// Writes the block to fd, whose lock lock_all_txt took, and releases the lock. A write that
// fails part-way (disk full) is cut back off again, so the file never keeps a torn line. Throws
// "Append ALL.TXT" or "Unlock ALL.TXT" with the system's error text; the lock is released
// either way.
void append_locked_all_txt(int fd, std::string_view text);
