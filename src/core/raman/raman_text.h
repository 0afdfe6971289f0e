// Number and template rendering for the Raman messages and log lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bl::raman_detail {

// Shortest text that reads back as the same double ("532", "199.9", "nan").
std::string num_text(double v);

// Python-style quoted representation of a text: 'abc' with \\ and \' escaped.
std::string repr_text(std::string_view s);

// Fills %s / %d / %r in order with already rendered arguments.
std::string printf_text(std::string_view tmpl, const std::vector<std::string>& args);

}  // namespace bl::raman_detail
