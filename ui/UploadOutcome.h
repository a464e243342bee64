#pragma once

#include <string>

#include "events/Events.h"

namespace ui {

// What became of an upload, in words a ward nurse understands, for the window: "OK" or what was wrong and
// what to do, with the code an administrator looks up in brackets (the JPEG library's, the system's error,
// the incident number under which the whole failure was journalled).
std::string UploadOutcomeText(const events::Upload& upload);

}  // namespace ui
