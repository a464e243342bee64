#pragma once

#include <stdexcept>
#include <string>

namespace rtl {

// Every failure of the system is an exception derived from this one; its message is UTF-8 text meant
// for a person (the error page, the operator's message box).
class Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that is not a number or a date where one is required.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A folder or file operation that failed.
class EInOutError : public Exception {
 public:
  using Exception::Exception;
};

// The readable class name of an exception, for messages that name it.
std::string ClassNameOf(const std::exception& failure);

}  // namespace rtl
