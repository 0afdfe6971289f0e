// Failures carry a user-facing (Chinese, UTF-8) message and are caught at
// the boundary that shows them.
#pragma once

#include <stdexcept>
#include <string>

namespace bl {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised when an argument is out of range or malformed.
class InvalidArgument : public Error {
 public:
  using Error::Error;
};

// Raised when an operation is called in a state that does not allow it.
class StateError : public Error {
 public:
  using Error::Error;
};

}  // namespace bl
