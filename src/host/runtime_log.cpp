#include "runtime_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "process.posix.hpp"

namespace brushloom::runtime_log {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month, day;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days),
// exact for every 64-bit second count.
CivilDate civil_from_days(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t day_of_era = days - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<unsigned>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string current_timestamp() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return format_timestamp(seconds.count(), static_cast<std::uint32_t>(nanoseconds.count()));
}

}  // namespace

std::string format_timestamp(std::int64_t unix_seconds, std::uint32_t nanoseconds) {
  if (nanoseconds >= 1'000'000'000u) return "unknown-time";
  std::int64_t days = unix_seconds / 86400;
  std::int64_t second_of_day = unix_seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days -= 1;
  }
  const CivilDate date = civil_from_days(days);
  if (date.year < 0 || date.year > 9999) return "unknown-time";

  char text[40];
  int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year), date.month,
                             date.day, static_cast<int>(second_of_day / 3600), static_cast<int>(second_of_day / 60 % 60),
                             static_cast<int>(second_of_day % 60));
  if (nanoseconds != 0) {
    char fraction[16];
    int digits = std::snprintf(fraction, sizeof fraction, "%09u", nanoseconds);
    while (digits > 0 && fraction[digits - 1] == '0') --digits;
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), ".%.*s", digits, fraction);
  }
  return std::string(text, static_cast<std::size_t>(length)) + "Z";
}

std::error_code append_line(const std::filesystem::path& file, std::string_view message) {
  std::error_code error;
  if (file.has_parent_path()) {
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return error;
  }
  // A fresh descriptor per line: a log deleted meanwhile is simply created again.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return {errno, std::system_category()};

  std::string line;
  line.reserve(message.size() + 48);
  line.append("[").append(current_timestamp()).append("] ").append(message).append("\n");
  // One write per line: with O_APPEND each lands whole at the end, whoever else is writing.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    written += static_cast<std::size_t>(n);
  }
  // A failed close after a complete write is not reported: the line is in the file, and
  // sending it to the fallback as well would log it twice.
  return {};
}

std::optional<std::filesystem::path> fallback_log_path(const AppPaths& paths) {
  if (!paths.data_dir) return std::nullopt;
  return *paths.data_dir / kLogFileName;
}

void write_line(const AppPaths& paths, std::string_view message) noexcept {
  try {
    if (!paths.executable_dir.empty() && !append_line(paths.executable_dir / kLogFileName, message)) return;
    if (auto fallback = fallback_log_path(paths)) (void)append_line(*fallback, message);
  } catch (...) {
    // Out of memory while building a path or a line: the line is lost, the caller goes on.
  }
}

}  // namespace brushloom::runtime_log
