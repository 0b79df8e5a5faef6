#pragma once
// Finds the FFmpeg libraries, opens them once per process and hands out their entry points.
// Nothing at start-up needs them: the first media operation (or the capability probe) loads
// them, and when they are absent or of the wrong version every media operation fails with
// RuntimeMissing while the rest of the program keeps running. A failed load is not retried.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace morvanta::media {

struct LibAv;

struct FFmpegRuntimeInfo {
  bool available = false;    // loaded, and every major version matches the headers we built with
  std::string library_root;  // the folder loaded from; "" = bare names through the system loader
  std::string version;       // av_version_info; always "" when not available
  std::string problem;       // why not available; "" when available

  bool operator==(const FFmpegRuntimeInfo&) const = default;
  static FFmpegRuntimeInfo Missing(std::string root, std::string problem);
};

// A library or an entry point could not be loaded.
class LibraryLoadFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The inputs of the library search. Every member left empty means the process's own: the file
// system, the environment, "PATH", the running platform and architecture, and the folder of the
// executable. Platforms are 0 Windows, 1 macOS, 2 Linux (anything else counts as Linux).
struct LibrarySearch {
  std::function<bool(const std::string&)> file_exists;
  std::function<bool(const std::string&)> folder_exists;
  std::function<std::optional<std::string>(std::string_view)> environment;
  std::optional<std::string> search_path;
  std::optional<int> platform;
  std::optional<std::string> architecture;  // "x86", "x64", "arm", "arm64" or another name
  std::optional<std::string> base_folder;
};

class FFmpegRuntime {
 public:
  static constexpr int kWindows = 0;
  static constexpr int kMacOs = 1;
  static constexpr int kLinux = 2;

  struct Library {
    std::string_view name;
    int major;  // the major version of the headers we build with
  };
  // avutil, avcodec, avformat, avfilter, swresample, swscale, with their expected majors.
  static const std::vector<Library>& Libraries();
  static int ExpectedMajor(std::string_view name);

  // Loads on the first call (under one lock, at most once per process); afterwards returns the
  // cached outcome, available or not.
  static const FFmpegRuntimeInfo& EnsureInitialized();
  // The info when available; throws FFmpegException carrying RuntimeMissing(problem) otherwise.
  static const FFmpegRuntimeInfo& Require();
  // Require(), then the entry points.
  static const LibAv& Api();
  // The entry points when the libraries have already been loaded and are usable, else null.
  // Never loads anything.
  static const LibAv* LoadedApi();

  // The first candidate folder that holds the libavcodec file, or "" when none does.
  static std::string ResolveLibraryRoot(const LibrarySearch& search = {});
  // The folders to look in, in order, without duplicates.
  static std::vector<std::string> CandidateRoots(const LibrarySearch& search = {});
  // The eight folders beside and above the executable where a bundled copy may live.
  static std::vector<std::string> ShippedDirectories(const std::string& base_folder, int platform,
                                                     const std::string& architecture);
  // Where the `program` executable is: the file named by the environment variable, else the
  // first match on the search path (empty and relative entries skipped), else in the platform's
  // fixed folders; the bare program name when not found. The program is never run.
  static std::string LocateCompanion(std::string_view program, std::string_view variable,
                                     const LibrarySearch& search = {});
  // Appends `folder` and the library folders beside it ("lib", and on Linux the multiarch and
  // "lib64" folders) to `candidates`, skipping paths already present.
  static void Add(std::vector<std::string>& candidates, const std::string& folder, int platform,
                  const std::string& architecture);
  static std::string MachineDirectory(int platform, std::string_view architecture);
  static std::string MultiarchDirectory(std::string_view architecture);
  static std::string LibraryFileName(std::string_view name, int major, int platform);

  // Loads the libraries from `root` (bare names when empty), checks their majors and installs
  // the log hook. Load failures become an unavailable info; other failures propagate.
  static FFmpegRuntimeInfo Initialize(const std::string& root, int platform);
  // "FFmpeg shared libraries not found in <root> (avutil 57, avcodec 59, ...)".
  static std::string Describe(const std::string& root);

  static int CurrentPlatform();
  static std::string CurrentArchitecture();
};

}  // namespace morvanta::media
