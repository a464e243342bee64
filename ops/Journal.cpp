#include "ops/Journal.h"

#include <cerrno>

namespace ops {

std::string OneLine(std::string_view text, std::size_t maxBytes) {
  std::string line;
  line.reserve(std::min(text.size(), maxBytes));
  for (char c : text) line.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  if (line.size() > maxBytes) {
    std::size_t cut = maxBytes;
    // Back to the first byte of a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
    line += "…";
  }
  return line;
}

void Journal::Write(JournalLevel level, std::string_view text) {
  Entry entry{std::chrono::system_clock::now(), level, OneLine(text, kMaxLineBytes)};
  std::string line = "<" + std::to_string(static_cast<int>(level)) + ">" + entry.text + "\n";
  rtl::MutexLock lock(mutex_);
  // One write per line, so that lines from several threads never interleave. A journal that cannot take the
  // line (a closed or full pipe) loses it; the service goes on.
  for (std::size_t written = 0; written < line.size();) {
    const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += std::size_t(n);
  }
  recent_.push_back(std::move(entry));
  if (recent_.size() > kKeptLines) recent_.pop_front();
}

std::vector<Journal::Entry> Journal::Recent() const {
  rtl::MutexLock lock(mutex_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace ops
