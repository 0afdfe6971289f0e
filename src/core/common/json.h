// JSON document type used across the core: keeps key order, so files and
// messages we write come out in the order we build them.
#pragma once

#include <nlohmann/json.hpp>

namespace bl {
using Json = nlohmann::ordered_json;
}  // namespace bl
