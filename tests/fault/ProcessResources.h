#pragma once

#include <cstddef>
#include <string>

namespace fault {

// What this process holds at one moment, from /proc/self.
struct ProcessResources {
  std::size_t openFiles = 0;
  std::size_t threads = 0;
  std::size_t residentKiB = 0;
};

ProcessResources CurrentResources();

// Waits, up to a generous limit, until the process holds no more open files than `files`: connections that a
// client has closed are closed by the server a moment later. Returns the count it ended with.
std::size_t WaitForOpenFilesAtMost(std::size_t files);
// The same until it holds at least `files`: connections a client has opened are accepted a moment later.
std::size_t WaitForOpenFilesAtLeast(std::size_t files);

// Built with AddressSanitizer or ThreadSanitizer, which keep freed memory back and so change what the
// resident size says.
constexpr bool kSanitizedMemory =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace fault
