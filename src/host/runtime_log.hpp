#pragma once
// The host's runtime log: one plain-text line per supervisor event or service output line,
// readable by its owner only. It sits beside the executable when that folder is the user's own
// (a build folder), else in the user's state folder ($XDG_STATE_HOME/brushloom-studio), never
// beside an installed program. Writing never fails from the caller's point of view.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/app_paths.hpp"

namespace brushloom::runtime_log {

inline constexpr const char* kLogFileName = "brushloom-studio.log";
inline constexpr const char* kStateFolderName = "brushloom-studio";

// Folders where systems and package managers put programs. A folder inside one of them is never
// the user's own, even for root, who owns and may write every one of them.
inline constexpr std::string_view kSystemFolders[] = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/opt", "/etc", "/boot", "/snap", "/var/lib", "/nix", "/app",
};

// Whether `folder` (absolute) is one of `system_folders` or inside one, compared by path
// components after resolving symbolic links and dot segments ("/usr/../home" is not inside
// "/usr", "/usrlocal" is not either). The root folder counts as a system folder.
bool in_system_folder(const std::filesystem::path& folder,
                      std::span<const std::string_view> system_folders = kSystemFolders);

// Whether the log may sit in `folder`: an existing folder outside the system folders, owned by
// the effective user, that this user may write, and that others may not.
bool is_users_own_folder(const std::filesystem::path& folder,
                         std::span<const std::string_view> system_folders = kSystemFolders);

// The app's per-user state folder: `xdg_state_home` when it is an absolute path (a relative one
// is ignored, as the XDG base directory rules say), else `home`/.local/state, then
// "brushloom-studio"; nullopt when neither is usable.
std::optional<std::filesystem::path> state_folder(std::optional<std::string_view> xdg_state_home,
                                                  std::optional<std::string_view> home);

// The files a line may go to, in order: beside the executable when that folder is the user's
// own, then in the state folder, then in the application data folder (either when known).
std::vector<std::filesystem::path> log_files(const AppPaths& paths);

// Appends "[time] message" to the first of `log_files` that takes it; the choice is made again
// for every line. Failures are swallowed.
void write_line(const AppPaths& paths, std::string_view message) noexcept;

// Appends one line to `file` with a single write, creating the file (mode 0600) and its missing
// folders (mode 0700) as needed. Refuses a symbolic link, anything but a regular file, and a file
// another user owns; narrows a file others may read to 0600. Returns the system error that
// stopped it, or an empty code.
std::error_code append_line(const std::filesystem::path& file, std::string_view message);

// Narrows every existing log file of the app's to 0600: those of `log_files` and one beside the
// executable, where earlier versions wrote even beside an installed program. Run at start.
void tighten_existing_logs(const AppPaths& paths) noexcept;

// The log file used when the executable's folder is not the user's own: in the state folder, or
// in the application data folder when the state folder is unknown; nullopt when neither is.
std::optional<std::filesystem::path> fallback_log_path(const AppPaths& paths);

// RFC 3339 in UTC with the nanoseconds trimmed of trailing zeros ("2025-01-02T03:04:05.5Z"), or
// "unknown-time" when the year falls outside 0..9999.
std::string format_timestamp(std::int64_t unix_seconds, std::uint32_t nanoseconds);

}  // namespace brushloom::runtime_log
