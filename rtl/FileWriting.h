#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace rtl {

// Writes `bytes` as the whole content of the file at `path`, replacing a file of that name: the bytes go to
// a temporary file in the same folder, are flushed to the disk, and the temporary file is then renamed over
// the target, so a failed write leaves the previous file as it was and never a partial one.
// A file that another thread of the process is writing at the same moment cannot be written (as with an
// exclusive open). Every failure throws EInOutError `ファイル "path" を作成できません。reason`.
void WriteFileReplacing(const std::string& path, std::span<const std::uint8_t> bytes);

}  // namespace rtl
