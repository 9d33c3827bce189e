// Text forms the simulated gateway writes: hex, script strings, HTML text
// and the printable form of peer text for the log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace gwsim {

std::string hex(const unsigned char* p, std::size_t n);
// Texts put into our own page scripts: quotes, backslashes and line ends
// from configuration must not break the statement.
std::string js_quote(std::string_view v);
std::string html_escape(std::string_view v);
// Printable form of peer text for the log.
std::string printable(std::string_view v, std::size_t max = 200);

}  // namespace gwsim
