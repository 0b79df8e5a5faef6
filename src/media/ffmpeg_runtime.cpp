/*
 * Turns a list of candidate folders into a loaded table of libav entry points, or into a recorded
 * reason why there is none. EnsureInitialized drives it: ResolveLibraryRoot picks a folder from
 * CandidateRoots, InitializeInto opens the libraries, resolves the symbols, compares the major
 * versions and installs the log hook, and the outcome is published through two atomic pointers.
 * Require, Api and LoadedApi read that published state. The path helpers work on plain strings and
 * take the platform as an argument, so the search can be computed for a platform other than the
 * running one.
 */
#include "media/ffmpeg_runtime.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "media/ffmpeg_error.h"
#include "media/ffmpeg_log.h"
#include "media/libav.h"

namespace morvanta::media {
namespace {

bool IsWindows(int platform) { return platform == FFmpegRuntime::kWindows; }

// Windows paths may mix both slashes when read; Separator writes only the backslash there.
bool IsSeparator(char c, int platform) { return c == '/' || (IsWindows(platform) && c == '\\'); }

char Separator(int platform) { return IsWindows(platform) ? '\\' : '/'; }

std::string Join(const std::string& folder, std::string_view name, int platform) {
  // An empty folder yields the bare name, not "/name", which would point at the root.
  if (folder.empty()) return std::string(name);
  std::string joined = folder;
  if (!IsSeparator(joined.back(), platform)) joined.push_back(Separator(platform));
  joined.append(name);
  return joined;
}

// Length of the root part of an absolute path: "/" or "C:\" (1 or 3); 0 for a relative path.
std::size_t RootLength(const std::string& path, int platform) {
  if (!path.empty() && IsSeparator(path[0], platform)) return 1;
  // A drive letter without a separator, as in "C:tools", falls through to 0 and counts as
  // relative. The cast keeps isalpha defined for negative char values.
  if (IsWindows(platform) && path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) &&
      path[1] == ':' && IsSeparator(path[2], platform))
    return 3;
  return 0;
}

bool IsAbsolute(const std::string& path, int platform) { return RootLength(path, platform) > 0; }

// The folder that holds `path` (trailing separators ignored); none for a root or a bare name.
std::optional<std::string> Parent(std::string path, int platform) {
  // The root is never cut away: "/opt/ffmpeg/bin" gives "/opt/ffmpeg", "/bin" gives "/", and "/"
  // itself or a bare "bin" gives nothing.
  const std::size_t root = RootLength(path, platform);
  while (path.size() > std::max<std::size_t>(root, 1) && IsSeparator(path.back(), platform)) path.pop_back();
  if (path.size() <= root) return std::nullopt;
  std::size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1], platform)) --cut;
  if (cut == 0) return std::nullopt;
  std::string parent = path.substr(0, cut);
  while (parent.size() > root && IsSeparator(parent.back(), platform)) parent.pop_back();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// The folder part of a file path; "" when it has none.
std::string FolderOf(const std::string& path, int platform) {
  // Unlike Parent, a trailing separator is not ignored: "/usr/bin/" gives "/usr/bin",
  // "/usr/bin/ffmpeg" gives the same, and "ffmpeg" gives "".
  std::size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1], platform)) --cut;
  if (cut == 0) return "";
  std::string folder = path.substr(0, cut);
  const std::size_t root = RootLength(folder, platform);
  while (folder.size() > root && IsSeparator(folder.back(), platform)) folder.pop_back();
  return folder;
}

// Lexical absolute form: "." dropped, ".." removes the segment before it.
std::string Normalize(const std::string& path, int platform) {
  // Works on the text alone, without touching the file system or resolving links:
  // "/opt/app/../vendor" becomes "/opt/vendor".
  const std::size_t root = RootLength(path, platform);
  std::vector<std::string> segments;
  std::string segment;
  auto flush = [&] {
    if (segment == "..") {
      // A ".." above an absolute root is dropped, so "/../x" becomes "/x"; in a relative path it
      // is kept, because what it refers to is unknown here.
      if (!segments.empty() && segments.back() != "..") segments.pop_back();
      else if (root == 0) segments.push_back(segment);
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    segment.clear();
  };
  for (std::size_t i = root; i < path.size(); ++i) {
    if (IsSeparator(path[i], platform)) flush();
    else segment.push_back(path[i]);
  }
  // The last segment has no separator after it, so it needs its own flush.
  flush();
  std::string out = path.substr(0, root);
  // The root is copied as written, so "C:/" still needs its slash turned into a backslash.
  if (root == 3) out[2] = Separator(platform);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back(Separator(platform));
    out += segments[i];
  }
  return out.empty() ? "." : out;
}

// LibrarySearch with its gaps filled by Resolve, so the search code can call and read every member
// without checking for empty ones.
struct ResolvedSearch {
  std::function<bool(const std::string&)> file_exists;
  std::function<bool(const std::string&)> folder_exists;
  std::function<std::optional<std::string>(std::string_view)> environment;
  std::string search_path;
  int platform;
  std::string architecture;
  std::string base_folder;
};

// When the link cannot be read the result is "", and CandidateRoots then skips the shipped folders
// and the base folder.
std::string ExecutableFolder() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return exe.parent_path().string();
}

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

ResolvedSearch Resolve(const LibrarySearch& search) {
  ResolvedSearch r;
  // The error_code overloads make an unreadable path count as absent instead of throwing out of
  // the search.
  r.file_exists = search.file_exists ? search.file_exists : [](const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
  };
  r.folder_exists = search.folder_exists ? search.folder_exists : [](const std::string& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
  };
  r.environment = search.environment ? search.environment : ProcessEnvironment;
  // An optional that is set but holds "" is respected as an empty search path; only an unset one
  // falls back to PATH.
  r.search_path = search.search_path ? *search.search_path : ProcessEnvironment("PATH").value_or("");
  r.platform = search.platform.value_or(FFmpegRuntime::CurrentPlatform());
  r.architecture = search.architecture.value_or(FFmpegRuntime::CurrentArchitecture());
  r.base_folder = search.base_folder ? *search.base_folder : ExecutableFolder();
  return r;
}

// The order is the search order, since LocateCompanion takes the first hit. Linux has no entries
// and relies on the search path.
const std::vector<std::string>& FixedProgramFolders(int platform) {
  static const std::vector<std::string> windows = {"C:\\ffmpeg\\bin", "C:\\ffmpeg", "C:\\Program Files\\ffmpeg\\bin",
                                                   "C:\\Program Files\\ffmpeg", "C:\\tools\\ffmpeg\\bin"};
  static const std::vector<std::string> macos = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
  static const std::vector<std::string> none;
  if (platform == FFmpegRuntime::kWindows) return windows;
  if (platform == FFmpegRuntime::kMacOs) return macos;
  return none;
}

// Process-wide load state: the outcome and the entry points are published once, after loading.
std::mutex& LoadMutex() {
  static std::mutex mutex;
  return mutex;
}
// Null until a load attempt has finished, then set for good, whether or not the libraries were
// usable.
std::atomic<const FFmpegRuntimeInfo*> g_info{nullptr};
// Stays null after a failed load, which is how LoadedApi reports that nothing is usable.
std::atomic<const LibAv*> g_api{nullptr};

void* OpenLibrary(const std::string& root, std::string_view name, int platform) {
  const std::string file = FFmpegRuntime::LibraryFileName(name, FFmpegRuntime::ExpectedMajor(name), platform);
  const std::string path = root.empty() ? file : Join(root, file, platform);
  // RTLD_NOW makes unresolved symbols fail here, where the failure can be reported, instead of at
  // a later call. RTLD_LOCAL keeps the symbols out of the lookup scope of libraries opened
  // afterwards.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the result kept.
    const char* message = ::dlerror();
    throw LibraryLoadFailure(message != nullptr ? message : path + ": cannot open shared object file");
  }
  return handle;
}

// Opens the six libraries in dependency order and resolves every entry point of the table.
void LoadInto(LibAv& av, const std::string& root, int platform) {
  // The order must also match the values of LibAvLibrary, because resolve indexes both the names
  // and the handles with them.
  constexpr std::string_view kNames[kLibAvLibraryCount] = {"avutil", "swresample", "avcodec",
                                                           "avformat", "swscale", "avfilter"};
  void* handles[kLibAvLibraryCount] = {};
  for (int i = 0; i < kLibAvLibraryCount; ++i) handles[i] = OpenLibrary(root, kNames[i], platform);
  // The first missing symbol ends the load, so a table that comes out of LoadInto has every listed
  // entry point filled.
  auto resolve = [&](LibAvLibrary library, const char* name) {
    ::dlerror();
    void* symbol = ::dlsym(handles[static_cast<int>(library)], name);
    if (symbol == nullptr)
      throw LibraryLoadFailure(std::string("undefined symbol: ") + name + " in " +
                               std::string(kNames[static_cast<int>(library)]));
    return symbol;
  };
// The member name doubles as the exported symbol name, and the member's own type supplies the
// cast, so a table entry must be spelled exactly like the libav function.
#define MORVANTA_LIBAV_RESOLVE(library, name) \
  av.name = reinterpret_cast<decltype(av.name)>(resolve(LibAvLibrary::library, #name));
  MORVANTA_LIBAV_FUNCTIONS(MORVANTA_LIBAV_RESOLVE)
#undef MORVANTA_LIBAV_RESOLVE
}

// "" when every loaded major equals the one we were built with, else what differs.
std::string VersionMismatch(const LibAv& av) {
  std::string problem;
  for (const auto& library : FFmpegRuntime::Libraries()) {
    unsigned version = 0;
    if (library.name == "avutil") version = av.avutil_version();
    else if (library.name == "avcodec") version = av.avcodec_version();
    else if (library.name == "avformat") version = av.avformat_version();
    else if (library.name == "avfilter") version = av.avfilter_version();
    else if (library.name == "swresample") version = av.swresample_version();
    else if (library.name == "swscale") version = av.swscale_version();
    // libav packs a version as major, minor and micro, with the major above bit 16: 59.37.100 is
    // 0x3B2564, and shifting right by 16 leaves 0x3B, which is 59.
    const int loaded = static_cast<int>(version >> 16);
    if (loaded == library.major) continue;
    if (!problem.empty()) problem += "; ";
    problem += std::string(library.name) + " major " + std::to_string(loaded) + " loaded but the bindings require " +
               std::to_string(library.major);
  }
  return problem;
}

// Expected failures come back as an unavailable info with a problem text. Only LibraryLoadFailure
// is converted; another exception, such as a failed allocation, passes through to the caller.
FFmpegRuntimeInfo InitializeInto(LibAv& av, const std::string& root, int platform) {
  std::string version;
  try {
    LoadInto(av, root, platform);
    const char* text = av.av_version_info();
    version = text != nullptr ? text : "";
  } catch (const LibraryLoadFailure& failure) {
    return FFmpegRuntimeInfo::Missing(root, FFmpegRuntime::Describe(root) + ": " + failure.what());
  }
  // The majors are compared before anything else uses the table, since struct layouts and
  // signatures can differ between major versions. On a mismatch the log hook is not installed.
  std::string mismatch = VersionMismatch(av);
  if (!mismatch.empty()) return FFmpegRuntimeInfo{false, root, "", std::move(mismatch)};
  FFmpegLog::Install(av);
  return FFmpegRuntimeInfo{true, root, std::move(version), ""};
}

}  // namespace

FFmpegRuntimeInfo FFmpegRuntimeInfo::Missing(std::string root, std::string problem) {
  return FFmpegRuntimeInfo{false, std::move(root), "", std::move(problem)};
}

const std::vector<FFmpegRuntime::Library>& FFmpegRuntime::Libraries() {
  static const std::vector<Library> libraries = {
      {"avutil", LIBAVUTIL_VERSION_MAJOR},   {"avcodec", LIBAVCODEC_VERSION_MAJOR},
      {"avformat", LIBAVFORMAT_VERSION_MAJOR}, {"avfilter", LIBAVFILTER_VERSION_MAJOR},
      {"swresample", LIBSWRESAMPLE_VERSION_MAJOR}, {"swscale", LIBSWSCALE_VERSION_MAJOR}};
  return libraries;
}

int FFmpegRuntime::ExpectedMajor(std::string_view name) {
  for (const auto& library : Libraries())
    if (library.name == name) return library.major;
  return 0;
}

const FFmpegRuntimeInfo& FFmpegRuntime::EnsureInitialized() {
  // Fast path without the lock. The acquire load pairs with the release store below, so the info
  // it points to is fully built when seen.
  if (const auto* info = g_info.load(std::memory_order_acquire)) return *info;
  std::lock_guard lock(LoadMutex());
  // Another thread may have finished loading while this one waited for the lock.
  if (const auto* info = g_info.load(std::memory_order_acquire)) return *info;
  const int platform = CurrentPlatform();
  const std::string root = ResolveLibraryRoot();
  auto av = std::make_unique<LibAv>();
  // If this throws, nothing has been published and the next call tries again; an unavailable info,
  // by contrast, is published and final.
  auto info = std::make_unique<FFmpegRuntimeInfo>(InitializeInto(*av, root, platform));
  // Both live as long as the process; the libraries are never closed.
  if (info->available) g_api.store(av.release(), std::memory_order_release);
  // Stored after g_api, so a thread that sees an available info also finds the entry points.
  g_info.store(info.get(), std::memory_order_release);
  return *info.release();
}

const FFmpegRuntimeInfo& FFmpegRuntime::Require() {
  const auto& info = EnsureInitialized();
  if (!info.available) throw FFmpegException(FFmpegError::RuntimeMissing(info.problem));
  return info;
}

const LibAv& FFmpegRuntime::Api() {
  Require();
  // Not null here: Require has thrown unless the load succeeded, and a successful load publishes
  // the table first.
  return *g_api.load(std::memory_order_acquire);
}

const LibAv* FFmpegRuntime::LoadedApi() { return g_api.load(std::memory_order_acquire); }

std::string FFmpegRuntime::ResolveLibraryRoot(const LibrarySearch& search) {
  // The libavcodec file stands for the whole set, for example "libavcodec.so.59" on Linux with
  // major 59. The other libraries are not checked here, so a folder lacking one of them is still
  // chosen and fails later in OpenLibrary. With no hit, "" makes OpenLibrary pass bare names to
  // the loader.
  const ResolvedSearch r = Resolve(search);
  const std::string file = LibraryFileName("avcodec", ExpectedMajor("avcodec"), r.platform);
  for (const auto& candidate : CandidateRoots(search))
    if (r.file_exists(Join(candidate, file, r.platform))) return candidate;
  return "";
}

// The order is the priority: the configured folder, the shipped folders, the executable's folder,
// then the folder of the ffmpeg program. Add brings in the neighbouring library folders of each
// one right after it.
std::vector<std::string> FFmpegRuntime::CandidateRoots(const LibrarySearch& search) {
  const ResolvedSearch r = Resolve(search);
  std::vector<std::string> candidates;
  const std::string machine = MachineDirectory(r.platform, r.architecture);
  // FFMPEG_PATH is read in two ways: as a folder here, and as the program file itself in
  // LocateCompanion below.
  const std::string configured = r.environment("FFMPEG_PATH").value_or("");
  if (!configured.empty() && r.folder_exists(configured)) {
    const std::string machine_folder = Join(configured, machine, r.platform);
    // The machine-specific subfolder goes first so that it wins over files lying directly in the
    // configured folder.
    if (r.folder_exists(machine_folder)) Add(candidates, machine_folder, r.platform, r.architecture);
    Add(candidates, configured, r.platform, r.architecture);
  }
  if (!r.base_folder.empty()) {
    for (const auto& shipped : ShippedDirectories(r.base_folder, r.platform, r.architecture))
      if (r.folder_exists(shipped)) Add(candidates, shipped, r.platform, r.architecture);
    Add(candidates, r.base_folder, r.platform, r.architecture);
  }
  // When the program is not found LocateCompanion returns the bare name, whose folder is "", so no
  // candidate is added.
  const std::string program_folder = FolderOf(LocateCompanion("ffmpeg", "FFMPEG_PATH", search), r.platform);
  if (!program_folder.empty()) Add(candidates, program_folder, r.platform, r.architecture);
  return candidates;
}

std::vector<std::string> FFmpegRuntime::ShippedDirectories(const std::string& base_folder, int platform,
                                                           const std::string& architecture) {
  const std::string machine = MachineDirectory(platform, architecture);
  std::vector<std::string> folders;
  // Two bases, two layouts and two folders per layout make eight. For "/opt/app" on Linux x64 the
  // list starts with "/opt/app/vendor/ffmpeg/linux-x64" and "/opt/app/vendor/ffmpeg", goes on with
  // the same pair under "/opt/app/ffmpeg", and then repeats all four under "/opt".
  for (const std::string& base : {base_folder, Join(base_folder, "..", platform)}) {
    for (const std::string& folder : {Join(Join(base, "vendor", platform), "ffmpeg", platform),
                                      Join(base, "ffmpeg", platform)}) {
      const std::string absolute = Normalize(folder, platform);
      folders.push_back(Join(absolute, machine, platform));
      folders.push_back(absolute);
    }
  }
  return folders;
}

std::string FFmpegRuntime::LocateCompanion(std::string_view program, std::string_view variable,
                                           const LibrarySearch& search) {
  const ResolvedSearch r = Resolve(search);
  const std::string configured = r.environment(variable).value_or("");
  // A configured value that is not an existing file is passed over silently and the search goes
  // on.
  if (!configured.empty() && r.file_exists(configured)) return configured;
  std::string file(program);
  if (IsWindows(r.platform)) file += ".exe";
  const char list_separator = IsWindows(r.platform) ? ';' : ':';
  std::string_view rest = r.search_path;
  while (true) {
    const auto cut = rest.find(list_separator);
    // With no separator left, cut is npos and the entry is the whole remainder, so the last entry
    // is still tried before the loop ends.
    const std::string entry(rest.substr(0, cut));
    // A relative entry would make the answer depend on the working folder.
    if (!entry.empty() && IsAbsolute(entry, r.platform)) {
      const std::string candidate = Join(entry, file, r.platform);
      if (r.file_exists(candidate)) return candidate;
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  for (const auto& folder : FixedProgramFolders(r.platform)) {
    const std::string candidate = Join(folder, file, r.platform);
    if (r.file_exists(candidate)) return candidate;
  }
  return std::string(program);
}

void FFmpegRuntime::Add(std::vector<std::string>& candidates, const std::string& folder, int platform,
                        const std::string& architecture) {
  // Keeps the first position of a path, and with it its priority. Paths are compared as text, so
  // two spellings of one folder both stay.
  auto add = [&](const std::string& path) {
    for (const auto& present : candidates)
      if (present == path) return;
    candidates.push_back(path);
  };
  add(folder);
  // For "/usr/bin" on Linux x64 this adds "/usr/bin", "/usr/lib", "/usr/lib/x86_64-linux-gnu" and
  // "/usr/lib64", in that order.
  const auto parent = Parent(folder, platform);
  if (!parent) return;
  const std::string lib = Join(*parent, "lib", platform);
  add(lib);
  if (platform == kWindows || platform == kMacOs) return;
  const std::string multiarch = MultiarchDirectory(architecture);
  // An architecture without a known multiarch name skips only this folder; "lib64" is still added.
  if (!multiarch.empty()) add(Join(lib, multiarch, platform));
  add(Join(*parent, "lib64", platform));
}

std::string FFmpegRuntime::MachineDirectory(int platform, std::string_view architecture) {
  std::string os = platform == kWindows ? "windows" : platform == kMacOs ? "macos" : "linux";
  std::string arch(architecture);
  // Lower case makes "X64" and "x64" share the folder "linux-x64". The cast keeps tolower defined
  // for negative char values.
  for (char& c : arch) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return os + "-" + arch;
}

// Matches the exact names CurrentArchitecture returns; "other" and unknown names give "".
std::string FFmpegRuntime::MultiarchDirectory(std::string_view architecture) {
  if (architecture == "x86") return "i386-linux-gnu";
  if (architecture == "x64") return "x86_64-linux-gnu";
  if (architecture == "arm") return "arm-linux-gnueabihf";
  if (architecture == "arm64") return "aarch64-linux-gnu";
  return "";
}

// For avcodec 59: "avcodec-59.dll" on Windows, "libavcodec.59.dylib" on macOS and
// "libavcodec.so.59" elsewhere.
std::string FFmpegRuntime::LibraryFileName(std::string_view name, int major, int platform) {
  const std::string number = std::to_string(major);
  if (platform == kWindows) return std::string(name) + "-" + number + ".dll";
  if (platform == kMacOs) return "lib" + std::string(name) + "." + number + ".dylib";
  return "lib" + std::string(name) + ".so." + number;
}

FFmpegRuntimeInfo FFmpegRuntime::Initialize(const std::string& root, int platform) {
  // The table is local and nothing is published, so Api and LoadedApi are unaffected by this call.
  // A successful load does still install the process-wide log hook.
  LibAv av;
  return InitializeInto(av, root, platform);
}

std::string FFmpegRuntime::Describe(const std::string& root) {
  std::string text = "FFmpeg shared libraries not found in ";
  text += root.empty() ? "the loader search path" : root;
  text += " (";
  bool first = true;
  for (const auto& library : Libraries()) {
    if (!first) text += ", ";
    first = false;
    text += std::string(library.name) + " " + std::to_string(library.major);
  }
  return text + ")";
}

int FFmpegRuntime::CurrentPlatform() {
#if defined(_WIN32)
  return kWindows;
#elif defined(__APPLE__)
  return kMacOs;
#else
  return kLinux;
#endif
}

// Decided at compile time, so it names the architecture the program was built for, which is the
// one its libraries must match.
std::string FFmpegRuntime::CurrentArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
  return "other";
#endif
}

}  // namespace morvanta::media
