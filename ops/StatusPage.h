#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "data/DatabaseProbe.h"
#include "data/PictureRoot.h"
#include "ops/Journal.h"
#include "ops/ServiceStatus.h"

namespace ops {

// How often the status page asks for itself again.
inline constexpr int kStatusRefreshSeconds = 5;

// The status page: what the window shows (databases, picture root, service state and port, the last upload's
// labels and its picture), how each database answered just now and its last error, whether pictures can be
// filed, and the operator's last messages with their times, newest first. Self-contained HTML: every text
// escaped, the picture inline (`pictureJpegBase64`, none when empty), no script.
std::string StatusPage(const ServiceStatus::Snapshot& state,
                       const std::vector<data::DatabaseProbe>& databases,
                       const data::PictureRoot::Look& pictureRoot,
                       const std::vector<Journal::Entry>& messages, std::string_view pictureJpegBase64);

}  // namespace ops
