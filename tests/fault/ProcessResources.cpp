/*
 * Counts this process's open descriptors and threads as the entries of /proc/self/fd and
 * /proc/self/task, and reads its resident size from the VmRSS line of /proc/self/status. The two
 * waits poll that descriptor count every 2 ms against a condition, give up after 30 s, and return
 * the last count either way, so a caller must compare the result itself.
 */
#include "tests/fault/ProcessResources.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fault {

namespace {

// Without an error_code, directory_iterator throws filesystem_error when the folder cannot be
// opened.
std::size_t EntriesIn(const char* folder) {
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator(folder); it != std::filesystem::directory_iterator();
       ++it)
    ++count;
  return count;
}

}  // namespace

ProcessResources CurrentResources() {
  ProcessResources resources;
  // The iterator's own descriptor on /proc/self/fd is counted each time alike.
  resources.openFiles = EntriesIn("/proc/self/fd");
  resources.threads = EntriesIn("/proc/self/task");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) resources.residentKiB = std::stoul(line.substr(6));
  return resources;
}

namespace {

template <typename Done>
std::size_t WaitForOpenFiles(Done done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t now = CurrentResources().openFiles;
  while (!done(now) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    now = CurrentResources().openFiles;
  }
  return now;
}

}  // namespace

std::size_t WaitForOpenFilesAtMost(std::size_t files) {
  return WaitForOpenFiles([files](std::size_t now) { return now <= files; });
}

std::size_t WaitForOpenFilesAtLeast(std::size_t files) {
  return WaitForOpenFiles([files](std::size_t now) { return now >= files; });
}

}  // namespace fault
