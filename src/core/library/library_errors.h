// Failure kinds of the spectral library that callers tell apart: a change
// attempted without the administrator password, and a record id that is not
// in the library.
#pragma once

#include "common/errors.h"

namespace bl {

/// Raised when a library change needs the administrator password first, or
/// when the password itself is wrong or cannot be checked.
class PermissionError : public Error {
 public:
  using Error::Error;
};

/// Raised when a record id names no row of the library.
class NotFoundError : public Error {
 public:
  using Error::Error;
};

}  // namespace bl
