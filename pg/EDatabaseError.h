#pragma once

#include "rtl/Exception.h"

namespace pg {

// A failure of the database layer: the client library could not be loaded, a connection could not be made or
// was lost, a statement failed, or a result does not have the columns its query declares. The message never
// carries the password.
class EDatabaseError : public rtl::Exception {
 public:
  using rtl::Exception::Exception;
};

}  // namespace pg
