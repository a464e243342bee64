/*
 * Joins a failed request's incident number, failure class name and message into the operator's
 * text.
 */
#include "events/Events.h"

#include "rtl/Exception.h"

namespace events {

std::string OperatorText(const RequestFailed& failed) {
  return "障害番号 " + std::string(failed.incident) + ": " + rtl::ClassNameOf(*failed.failure) + ": " +
         failed.failure->what();
}

}  // namespace events
