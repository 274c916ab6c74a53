#include "runtime_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// Creates the missing folders of `folder`, each readable by its owner only.
std::error_code make_folders(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::system_category()};
  }
  return {};
}

// Opens `file` to append to it, creating it readable by its owner only. Never follows a symbolic
// link, never waits on a pipe with no reader, and takes only a regular file of this user's.
Result<UniqueFd, std::error_code> open_log(const std::filesystem::path& file) {
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  UniqueFd fd(::open(file.c_str(), kFlags, 0600));
  if (!fd && errno == ENOENT && file.has_parent_path()) {
    if (auto error = make_folders(file.parent_path())) return Unexpected{error};
    fd = UniqueFd(::open(file.c_str(), kFlags, 0600));
  }
  if (!fd) return Unexpected{std::error_code(errno, std::system_category())};
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Unexpected{std::error_code(errno, std::system_category())};
  if (!S_ISREG(info.st_mode)) return Unexpected{std::make_error_code(std::errc::invalid_argument)};
  if (info.st_uid != ::geteuid()) return Unexpected{std::make_error_code(std::errc::permission_denied)};
  // A log left readable by others (by an earlier version, or created by hand) is narrowed.
  if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return Unexpected{std::error_code(errno, std::system_category())};
  }
  return fd;
}

bool is_absolute_text(std::optional<std::string_view> text) { return text && !text->empty() && text->front() == '/'; }

}  // namespace

bool in_system_folder(const std::filesystem::path& folder, std::span<const std::string_view> system_folders) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(folder, error);
  if (error) resolved = folder.lexically_normal();
  if (!resolved.is_absolute() || resolved == resolved.root_path()) return true;
  for (std::string_view system : system_folders) {
    const std::filesystem::path prefix(system);
    const auto [mismatch, ignored] = std::mismatch(prefix.begin(), prefix.end(), resolved.begin(), resolved.end());
    if (mismatch == prefix.end()) return true;
  }
  return false;
}

bool is_users_own_folder(const std::filesystem::path& folder, std::span<const std::string_view> system_folders) {
  if (folder.empty() || in_system_folder(folder, system_folders)) return false;
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // Ownership, not only access(): root may write everywhere, but a folder it does not own (a
  // user's) is not its own to log in. A folder everyone may write (like /tmp) would let anyone
  // put a file of theirs where the log goes.
  if (info.st_uid != ::geteuid() || (info.st_mode & S_IWOTH) != 0) return false;
  return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::optional<std::filesystem::path> state_folder(std::optional<std::string_view> xdg_state_home,
                                                  std::optional<std::string_view> home) {
  if (is_absolute_text(xdg_state_home)) return std::filesystem::path(*xdg_state_home) / kStateFolderName;
  if (is_absolute_text(home)) return std::filesystem::path(*home) / ".local" / "state" / kStateFolderName;
  return std::nullopt;
}

std::vector<std::filesystem::path> log_files(const AppPaths& paths) {
  std::vector<std::filesystem::path> files;
  if (!paths.executable_dir.empty() && is_users_own_folder(paths.executable_dir)) {
    files.push_back(paths.executable_dir / kLogFileName);
  }
  if (paths.state_dir) files.push_back(*paths.state_dir / kLogFileName);
  if (paths.data_dir) files.push_back(*paths.data_dir / kLogFileName);
  return files;
}

std::error_code append_line(const std::filesystem::path& file, std::string_view message) {
  // A fresh descriptor per line: a log deleted meanwhile is simply created again.
  auto fd = open_log(file);
  if (!fd) return fd.error();

  std::string line;
  line.reserve(message.size() + 48);
  line.append("[").append(current_timestamp()).append("] ").append(message).append("\n");
  // One write per line: with O_APPEND each lands whole at the end, whoever else is writing.
  std::size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = ::write(fd->get(), line.data() + written, line.size() - written);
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
  if (paths.state_dir) return *paths.state_dir / kLogFileName;
  if (paths.data_dir) return *paths.data_dir / kLogFileName;
  return std::nullopt;
}

void write_line(const AppPaths& paths, std::string_view message) noexcept {
  try {
    for (const auto& file : log_files(paths)) {
      if (!append_line(file, message)) return;
    }
  } catch (...) {
    // Out of memory while building a path or a line: the line is lost, the caller goes on.
  }
}

void tighten_existing_logs(const AppPaths& paths) noexcept {
  try {
    std::vector<std::filesystem::path> files = log_files(paths);
    if (!paths.executable_dir.empty()) files.push_back(paths.executable_dir / kLogFileName);
    for (const auto& file : files) {
      UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
      struct stat info {};
      if (!fd || ::fstat(fd.get(), &info) != 0) continue;
      if (S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
        (void)::fchmod(fd.get(), info.st_mode & 0600);
      }
    }
  } catch (...) {
    // Out of memory while building the paths: the next line written narrows its file anyway.
  }
}

}  // namespace brushloom::runtime_log
