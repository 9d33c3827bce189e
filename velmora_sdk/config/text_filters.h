// Filters for names the gateway sends that end up in system files: search
// domains and host map names.
#pragma once

#include <string>
#include <string_view>

// Keeps the names of a comma-separated search list made of [A-Za-z0-9._-]
// and at most 253 characters long; joins them with commas.
std::string filter_search_domains(std::string_view list);

// True when a host map name may go into the hosts file: not empty, at most
// 255 bytes, no blank, no control character, no '#'.
bool hostmap_name_ok(std::string_view name);
