#pragma once
// Which of this platform's hardware H.264 encoders this computer can use, and up to which picture
// height. Learned once per start by trial-opening each hardware encoder at 2160 and then 1080
// lines, stored in the `config` table under the libav version it was learned with ("hardware_encoders"
// and "hardware_encoders_for"), reused while that version stays the same, and lowered when an
// opening later finds that an encoder failed after all.
//
// The learned map is replaced as a whole, never changed in place: readers on any thread see the
// old or the new map, never a partial one, and take no lock.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/database.h"
#include "media/ffmpeg_runtime.h"

namespace morvanta::media {

// Encoder name -> the greatest trial height (lines) at which it opened, in the order learned.
using EncoderHeights = std::vector<std::pair<std::string, int>>;

class IMachineCapability {
 public:
  virtual ~IMachineCapability() = default;
  // True for any encoder that is not one of this platform's hardware encoders, and for every
  // encoder while nothing has been learned; otherwise whether it was learned at `height` or more.
  virtual bool CanUse(std::string_view encoder, int height) const = 0;
  // Learns (or reuses) the capability; called once at start-up. Throws host::OperationCancelled
  // when `stop` has fired by the time the next encoder is taken up (nothing is then learned or
  // stored); database failures propagate.
  virtual void Learn(std::stop_token stop) = 0;
  // An opening found that `encoder` failed at `height` after all: lowers it to the next trial
  // height below, or forgets it, and stores the result. Database failures propagate.
  virtual void Refused(std::string_view encoder, int height, std::stop_token stop) = 0;
};

class MachineCapability : public IMachineCapability {
 public:
  // Trial-opens `encoder` with the rung's `args` for a picture of `height` lines.
  using Trial = std::function<bool(const std::string& encoder, const std::vector<std::string>& args, int height)>;
  // Loads the libraries (once) and says whether they are here and which version they are.
  using RuntimeCheck = std::function<const FFmpegRuntimeInfo&()>;

  static constexpr std::string_view kEncodersKey = "hardware_encoders";
  static constexpr std::string_view kVersionKey = "hardware_encoders_for";

  // The trial is HardwareTrial::Works in the process; the libraries are FFmpegRuntime's and the
  // platform is the one this process runs on unless given.
  MachineCapability(const data::Database& database, Trial trial, RuntimeCheck runtime = {},
                    std::optional<int> platform = std::nullopt);

  bool CanUse(std::string_view encoder, int height) const override;
  void Learn(std::stop_token stop) override;
  void Refused(std::string_view encoder, int height, std::stop_token stop) override;

  // The learned map; none until learning or reuse completed.
  std::shared_ptr<const EncoderHeights> Learned() const { return learned_.load(std::memory_order_acquire); }

  // The encoder names of the platform's hardware rungs, in ladder order.
  static std::vector<std::string> Asked(int platform);
  // The entry after the first "-c:v" that has one; "" when there is none.
  static std::string Named(const std::vector<std::string>& args);

  struct Stored {
    std::optional<EncoderHeights> encoders;  // none when the "hardware_encoders" row does not exist
    std::string version;                     // "" when the version row does not exist
  };
  // One query of the two rows; a null value reads as "".
  static Stored Read(const data::Database& database, std::stop_token stop);
  // Writes the map (in its order), then the version, each replacing an existing value.
  static void Keep(const data::Database& database, const EncoderHeights& encoders, const std::string& version,
                   std::stop_token stop);
  // "a=2160,b=1080" -> map: empty items dropped, items trimmed; an item counts when it has "="
  // after its first character and a whole number after the first "="; a later name replaces.
  static EncoderHeights Split(std::string_view text);
  // The stored form: "name=height" items joined by ",".
  static std::string Join(const EncoderHeights& encoders);
  // "nothing but software" for no or an empty map; else "name up to 2160p, ..." joined by ", ".
  static std::string Spell(const EncoderHeights* encoders);

  // Start-up's bounded wait for Learn: a stop signal fires after `budget`. A learning cut short
  // by it prints "[machine] took too long to say what it can convert with; asking again next time",
  // any other failure "[machine] could not ask what this computer can convert with: " and its
  // message. Never throws: start-up goes on in every case.
  static void LearnAtStartUp(IMachineCapability& capability,
                             std::chrono::milliseconds budget = std::chrono::seconds(5));

 private:
  void Publish(EncoderHeights encoders);

  const data::Database& database_;
  Trial trial_;
  RuntimeCheck runtime_;
  int platform_;
  std::vector<std::string> asked_;
  std::atomic<std::shared_ptr<const EncoderHeights>> learned_;
};

}  // namespace morvanta::media
