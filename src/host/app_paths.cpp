/*
 * Works out the folders this process uses and reads the port from its arguments. Resolve gathers
 * the environment, the home, executable and current folders, passes them to DataDirFor, which only
 * computes a path, and then creates the result. The HLS folder comes next: HlsRoot finds or makes
 * a parent owned by this user, and a subfolder named after the process id keeps concurrent
 * processes apart. Port parsing shares nothing with the folder logic.
 */
#include "host/app_paths.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace morvanta::host {
namespace fs = std::filesystem;

namespace {

bool Present(const std::optional<std::string_view>& value) { return value && !value->empty(); }

// The view points into the string held by `value`, so that optional must outlive it; Resolve keeps
// its optionals as locals for the whole DataDirFor call.
std::optional<std::string_view> View(const std::optional<std::string>& value) {
  return value ? std::optional<std::string_view>(*value) : std::nullopt;
}

// An unset or empty HOME falls back to the effective user's account entry, then to the current
// folder.
fs::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return entry->pw_dir;
  return fs::current_path();
}

fs::path ExecutableFolder() {
  std::error_code error;
  auto exe = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : exe.parent_path();
}

// A folder we may keep private files in: a real folder (not a symlink) owned by us.
bool IsOwnFolder(const fs::path& folder) {
  struct stat info {};
  // lstat describes a symlink itself rather than its target, so a link fails the folder test even
  // when it leads to a folder of ours.
  if (::lstat(folder.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

// Creates `folder` with mode 0700 unless it exists; true when it is then our own folder.
bool EnsureOwnFolder(const fs::path& folder) {
  // A name that already exists is not yet a failure; the ownership check below decides whether it
  // can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return IsOwnFolder(folder);
}

void CreateFolders(const fs::path& folder, const char* what) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder))
    throw std::runtime_error(std::string("cannot create the ") + what + " folder " + folder.string() + ": " +
                             (error ? error.message() : "not a folder"));
}

}  // namespace

// Only presence counts, not meaning: a value of "0" also switches the flag on.
bool EnvironmentFlag(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

std::optional<std::string> EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

int AppPaths::CurrentPlatform() {
#if defined(__APPLE__)
  return kMacOs;
#elif defined(_WIN32)
  return kWindows;
#else
  return kLinux;
#endif
}

fs::path AppPaths::DataDirFor(int platform, bool development, std::optional<std::string_view> data_dir_setting,
                              const fs::path& home, std::optional<std::string_view> app_data,
                              std::optional<std::string_view> xdg_data_home, const fs::path& executable_dir,
                              const fs::path& cwd) {
  // An explicit setting wins over development mode and every platform rule. With cwd "/srv/app",
  // "../store" becomes "/srv/store"; an absolute setting is returned unchanged.
  if (Present(data_dir_setting)) {
    fs::path setting(*data_dir_setting);
    return setting.is_absolute() ? setting : (cwd / setting).lexically_normal();
  }
  if (development) return executable_dir / "data";
  if (platform == kMacOs) return home / "Library" / "Application Support" / "Morvanta";
  if (platform != kWindows) {
    fs::path base = Present(xdg_data_home) ? fs::path(*xdg_data_home) : home / ".local" / "share";
    return base / "morvanta";
  }
  fs::path base = Present(app_data) ? fs::path(*app_data) : home / "AppData" / "Roaming";
  return base / "Morvanta";
}

fs::path AppPaths::HlsRoot(const fs::path& temp_dir) {
  const fs::path shared = temp_dir / "morvanta-hls";
  if (EnsureOwnFolder(shared)) return shared;
  // Someone else holds the shared name (another user, or a symlink): keep to a folder of our own.
  const fs::path own = temp_dir / ("morvanta-hls-" + std::to_string(::geteuid()));
  if (EnsureOwnFolder(own)) return own;
  throw std::runtime_error("cannot create a private HLS folder under " + temp_dir.string());
}

AppPaths AppPaths::Resolve() {
  const bool development = EnvironmentFlag("RADO_DEV");
  const auto data_setting = EnvironmentValue("RADO_DATA_DIR");
  const auto app_data = EnvironmentValue("APPDATA");
  const auto xdg = EnvironmentValue("XDG_DATA_HOME");
  const fs::path data_dir = DataDirFor(CurrentPlatform(), development, View(data_setting), HomeFolder(), View(app_data),
                                       View(xdg), ExecutableFolder(), fs::current_path());
  CreateFolders(data_dir, "data");

  std::error_code error;
  fs::path temp = fs::temp_directory_path(error);
  if (error) temp = "/tmp";
  const fs::path hls_dir = HlsRoot(temp) / std::to_string(::getpid());
  CreateFolders(hls_dir, "HLS");
  return AppPaths{data_dir, data_dir / "rado.db", hls_dir};
}

// An unreadable value does not end the search: "--port x --port 9000" gives 9000. The loop stops
// one short of the end, so a trailing "--port" without a value is passed over.
int CommandLine::Port(const std::vector<std::string>& arguments, int fallback) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] != "--port") continue;
    std::string_view text = arguments[i + 1];
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      negative = text.front() == '-';
      text.remove_prefix(1);
    }
    // from_chars accepts a minus sign itself, so without this check "+-5" would be read as a
    // number.
    if (text.empty() || text.front() == '+' || text.front() == '-') continue;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) continue;
    if (negative) value = -value;
    // Parsing in 64 bits lets -2147483648 be negated into range, while 3000000000 parses but is
    // skipped here.
    if (value < INT32_MIN || value > INT32_MAX) continue;
    return static_cast<int>(value);
  }
  return fallback;
}

}  // namespace morvanta::host
