#pragma once
// How one opening of a source is tried: for a probed (or unprobed) source, the player's decoding
// abilities and the user's wish, the ordered attempts — stream copies into MPEG-TS or fMP4
// segments first, then the platform's hardware H.264 encoders, then the software H.264 encoder,
// with picture-reducing rungs for sources of 1440 lines and more. Beside it, what several parts of
// the program share about codecs and openings: codec name sets, the sound copy rules, the order of
// container extensions to try at a provider, the time budgets of an opening, the master playlist
// text, the opening's diagnostic lines and the message key of a failed opening.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/client_codecs.h"
#include "media/source_probe.h"

namespace morvanta::media {

// One rung of a plan.
struct RemuxAttempt {
  // "copy/ts", "copy/fmp4", a hardware rung ("videotoolbox", "nvenc", "qsv", "amf", "vaapi", each
  // optionally with "/smaller"), "openh264", "openh264/smaller", "x264" or "x264/smaller".
  std::string mode;
  std::vector<std::string> video_args;  // switch/value pairs in command-line form ("-c:v", "copy")
  std::string segment_type;             // "mpegts" or "fmp4"
  std::string url;                      // the source address this attempt opens

  bool operator==(const RemuxAttempt&) const = default;
  // "RemuxAttempt { Mode = ..., VideoArgs = [...], SegmentType = ..., Url = ... }", the address in
  // its log form.
  std::string ToString() const;
};

// The encoders the ladder may offer.
class IEncoderCatalogue {
 public:
  virtual ~IEncoderCatalogue() = default;
  // Whether `encoder` may be used for a picture of `height` lines.
  virtual bool Has(std::string_view encoder, int height) const = 0;
};

// A set of names, compared exactly or without regard to ASCII case.
class NameSet {
 public:
  NameSet(std::initializer_list<std::string_view> names, bool ignore_case = false);
  bool Contains(std::string_view name) const;
  const std::vector<std::string>& Items() const { return names_; }

 private:
  std::vector<std::string> names_;
  bool ignore_case_;
};

class CodecLadder {
 public:
  // An encoder rung: its mode and its arguments.
  struct Rung {
    std::string mode;
    std::vector<std::string> args;
    bool operator==(const Rung&) const = default;
  };

  // Time budgets of an opening.
  static constexpr std::chrono::milliseconds kProbeHeadStart{1500};
  static constexpr std::chrono::seconds kFirstWait{30};
  static constexpr std::chrono::seconds kLaterWait{20};
  static constexpr std::chrono::seconds kStartupBudget{75};
  static constexpr std::chrono::seconds kLiveFirstWait{12};
  static constexpr std::chrono::seconds kLiveLaterWait{10};
  static constexpr std::chrono::seconds kLiveStartupBudget{35};
  static constexpr std::chrono::seconds kGrace{20};
  static constexpr std::chrono::seconds kLiveGrace{8};
  static constexpr std::chrono::hours kSessionAgeLimit{6};
  // The height of every "/smaller" rung.
  static constexpr int kSmallerHeight = 1080;

  static const NameSet& H264Names();
  static const NameSet& HevcNames();
  static const NameSet& Vp9Names();
  static const NameSet& Av1Names();
  static const NameSet& CopySafeSounds();
  static const NameSet& CopySafeAacProfiles();
  static const NameSet& AdtsRefusedProfiles();
  static const NameSet& TextSubtitles();      // any letter case
  static const NameSet& StoredExtensions();   // "mkv", "mp4", "ts", "m3u8"
  static const NameSet& LiveExtensions();     // "ts", "m3u8"

  static std::chrono::seconds GraceFor(bool live) { return live ? kLiveGrace : kGrace; }
  // The HLS master playlist that adds the WebVTT rendition "stream_0_vtt.m3u8" to "stream_0.m3u8";
  // version 6 for fMP4 segments, 3 otherwise; LF line ends.
  static std::string MasterPlaylistBody(bool fmp4);
  static bool SoundOnly(const ProbeResult& probe);
  static bool IsTextSubtitle(const std::optional<std::string>& codec);
  static bool SegmentCarriesPlayableVideo(std::string_view video_codec, std::string_view segment_type,
                                          const ClientCodecs& client);
  // The platform this process runs on: 0 Windows, 1 macOS, 2 Linux.
  static int CurrentPlatform();

  static std::vector<Rung> HardwareEncoders(int platform);
  // "openh264", then its stand-in "x264" for libraries built without libopenh264.
  static std::vector<Rung> SoftwareEncoders();
  // "openh264/smaller", then "x264/smaller".
  static std::vector<Rung> SmallerEncoders();
  static std::vector<Rung> SmallerHardware(int platform);

  static bool WorthBringingDown(const std::optional<ProbeResult>& probe);
  // True without a catalogue, or when `args` name no "-c:v" encoder; else the catalogue's answer
  // for that encoder at `height`.
  static bool Installed(const IEncoderCatalogue* catalogue, const std::vector<std::string>& args, int height);

  // "[remux] attempt 1/3 mode=copy/ts wait=30s item=1234.mkv".
  static std::string AttemptLine(int index, int count, std::string_view mode, std::chrono::milliseconds wait,
                                 std::string_view url);
  // "[remux] probe: video=h264 audio=aac/lc copy_video=True copy_audio=True client_can_decode=False",
  // or the fall-back line without a probe.
  static std::string ProbeLine(const std::optional<ProbeResult>& probe, const ClientCodecs& client, bool copy_audio);
  // The address up to its first "?", then the part after its last "/".
  static std::string LastSegment(std::string_view url);
  static std::string Or(std::string_view text) { return text.empty() ? "?" : std::string(text); }
  // The container extensions to try at a provider: `own` first when given, then the live or stored
  // list without repeats.
  static std::vector<std::string> ExtensionOrder(const std::optional<std::string>& own, bool live);

  static bool IsCopySafeAudio(std::string_view entry);
  static bool RefusedByAdts(std::string_view entry);
  static bool SegmentCanCarryAudio(std::string_view segment_type, const std::optional<ProbeResult>& probe);
  // False when a sound track was chosen, without sound, with more than two channels, or when any
  // sound is not copy-safe.
  static bool CanCopyAudio(const ProbeResult& probe, int audio_index);
  static std::vector<std::string> CopyIntoFmp4Args(const std::optional<std::string>& video_codec);
  static bool SoundPrefersFmp4(const ProbeResult& probe);
  static bool ClientCanDecodeSource(const ProbeResult& probe, const ClientCodecs& client);

  // The ordered attempts of one opening; `urls` holds at least one candidate address.
  static std::vector<RemuxAttempt> Plan(const std::optional<ProbeResult>& probe, const std::vector<std::string>& urls,
                                        bool transcode, const ClientCodecs& client, int platform,
                                        const IEncoderCatalogue* catalogue);
  // The message key of a failed opening: "playback.hevc_unplayable" or "playback.format_unplayable"
  // when the picture is one the player cannot decode and conversion was tried, else `last_key`,
  // else "playback.could_not_start".
  static std::string FailureMessage(const std::optional<ProbeResult>& probe, const ClientCodecs& client,
                                    int converting_attempts, std::string_view last_key);
};

}  // namespace morvanta::media
