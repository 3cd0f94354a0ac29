// Counting the threads and open files of the test process, to show that a component joined every thread
// it started and closed every file it opened.
#pragma once

namespace nolktest {

// Threads of this process now.
int thread_count();
// The thread count once it settles at `expected` (a joined thread may linger briefly in the listing
// under an emulator); a thread still waiting for work never leaves it.
int thread_count_settled(int expected);
// The thread count once threads joined earlier have left the listing.
int baseline_thread_count();
// Open file descriptors of this process now.
int open_fd_count();

}  // namespace nolktest
