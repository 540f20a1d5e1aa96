// Which of the system's ways a POSIX build takes. Linux has faster or
// stronger ways for a few jobs (clone starts, pidfd, sigtimedwait, ...);
// the portable build (HANDOFF_PLAIN_POSIX) takes the plain POSIX ways that
// macOS shares instead, so that their code runs on Linux too. Read it in a
// small `#if` local to the function that chooses; never in a caller.
#pragma once

#if defined(__linux__) && !defined(HANDOFF_PLAIN_POSIX)
#define HANDOFF_LINUX_WAYS 1
#else
#define HANDOFF_LINUX_WAYS 0
#endif

namespace platform {

// The same as a constant, for `if constexpr` where both ways compile.
inline constexpr bool linux_ways = HANDOFF_LINUX_WAYS != 0;

}  // namespace platform
