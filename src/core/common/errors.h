// The error types every module raises. They live in the numerics leaf so the
// numerical kernels can raise them without depending on anything above it.
#pragma once

#include "numerics/errors.h"
