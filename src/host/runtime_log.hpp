#pragma once
// The host's runtime log: one plain-text line per supervisor event or service output line,
// beside the executable when that folder is writable, else in the application data folder.
// Writing never fails from the caller's point of view.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "store/app_paths.hpp"

namespace brushloom::runtime_log {

inline constexpr const char* kLogFileName = "brushloom-studio.log";

// Appends "[time] message" to the file beside the executable, or to the fallback file when that
// fails; the choice is made again for every line. Failures are swallowed.
void write_line(const AppPaths& paths, std::string_view message) noexcept;

// Appends one line to `file` with a single write, creating the file and its folders as needed.
// Returns the system error that stopped it, or an empty code.
std::error_code append_line(const std::filesystem::path& file, std::string_view message);

// The log file in the application data folder; nullopt when that folder is unknown.
std::optional<std::filesystem::path> fallback_log_path(const AppPaths& paths);

// RFC 3339 in UTC with the nanoseconds trimmed of trailing zeros ("2025-01-02T03:04:05.5Z"), or
// "unknown-time" when the year falls outside 0..9999.
std::string format_timestamp(std::int64_t unix_seconds, std::uint32_t nanoseconds);

}  // namespace brushloom::runtime_log
