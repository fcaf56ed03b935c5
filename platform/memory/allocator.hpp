#pragma once

namespace qm::memory {

// Sets the C library's allocator up for a program whose threads come and go with viewers
// and whose buffers reach the message limit. By default each thread may get an arena of its
// own (up to eight a core), the size above which blocks are mapped on their own climbs to
// 32 MiB, and an arena's free top is kept up to 64 MiB: after a few rounds of busy sessions
// the freed memory of dozens of arenas stays resident for good. Settled here:
//   - blocks of 32 MiB and over are always mapped on their own and go back when freed (the
//     ceiling the default climbs to, fixed, so that frame-sized blocks stay in the arenas);
//   - an arena's free top over 8 MiB goes back when a block beside it is freed;
//   - one arena a core, two to eight, so that blocks freed by one thread serve the next.
// Process-wide; calls after the first do nothing.
void settle_allocator();

// Hands the pages of every arena's free blocks back to the system (the tops are handed back
// by the settings above). For when viewers leave; may be called from any thread.
void give_back();

}  // namespace qm::memory
