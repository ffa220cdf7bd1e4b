#pragma once

#include <string_view>

// Diagnostics for a process whose output another program reads line by line
// while it runs: every line goes out in a single write, unbuffered, so lines
// from different threads never interleave and arrive at once.
namespace base::log {

// One line on standard output; the line feed is added here.
void out(std::string_view line);
// Text on standard output exactly as given (progress counters, no line feed).
void outRaw(std::string_view text);
// One line on standard error, prefixed with the local time as
// "YYYY/MM/DD HH:MM:SS "; the line feed is added here.
void err(std::string_view line);
// err(line), then ends the process at once with exit status 1.
[[noreturn]] void fatal(std::string_view line);

}  // namespace base::log
