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

// Marks a failure whose message shows this system's insides (server addresses, role, database and table
// names, library and folder paths): it is for the operator. Whoever must not see it is told the part that
// failed instead.
class InternalFailure {
 public:
  virtual ~InternalFailure() = default;
  // A short text of ours naming the failing part, without anything from the message.
  virtual const char* PartText() const noexcept = 0;
};

// A text that is not a number or a date where one is required.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// A folder or file operation that failed.
class EInOutError : public Exception, public InternalFailure {
 public:
  explicit EInOutError(const std::string& message, int errorNumber = 0)
      : Exception(message), errorNumber_(errorNumber) {}
  const char* PartText() const noexcept override { return "保存先に書き込めません"; }
  // The operating system's error number, 0 when the failure had none.
  int ErrorNumber() const noexcept { return errorNumber_; }

 private:
  int errorNumber_;
};

// The readable class name of an exception, for messages that name it.
std::string ClassNameOf(const std::exception& failure);

}  // namespace rtl
