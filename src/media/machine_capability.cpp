/*
 * Decides which hardware encoders may be used by opening them once and remembering the outcome.
 * Learn takes over the stored answer when it was made with the libav version now loaded; otherwise
 * it runs the trials, publishes the map and stores it. CanUse answers from the published map, and
 * Refused publishes and stores a lowered copy when an encoder fails later. Until a map is
 * published, CanUse says yes to every encoder and Refused does nothing, so a Learn that was
 * skipped or failed early rules nothing out.
 */
#include "media/machine_capability.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "data/config_store.h"
#include "host/ascii_text.h"
#include "host/cancellation.h"
#include "host/log.h"
#include "media/codec_ladder.h"
#include "media/hardware_trial.h"

namespace morvanta::media {
namespace {

// A whole number with an optional sign, surrounding blanks allowed.
std::optional<int> WholeNumber(std::string_view text) {
  text = host::TrimAsciiWhiteSpace(text);
  // std::from_chars accepts "-" but not "+", so a plus sign is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "1080" gives 1080, while "1080p", an empty text and a number
  // too large for int give none.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

const EncoderHeights::value_type* Find(const EncoderHeights& encoders, std::string_view name) {
  for (const auto& item : encoders)
    if (item.first == name) return &item;
  return nullptr;
}

}  // namespace

// asked_ is computed from platform_, which works because platform_ is declared before it in the
// class; keep that order. An empty `runtime` is replaced by the real library check, but `trial`
// has no such default and Learn calls it as given.
MachineCapability::MachineCapability(const data::Database& database, Trial trial, RuntimeCheck runtime,
                                     std::optional<int> platform)
    : database_(database),
      trial_(std::move(trial)),
      runtime_(runtime ? std::move(runtime) : RuntimeCheck(&FFmpegRuntime::EnsureInitialized)),
      platform_(platform.value_or(CodecLadder::CurrentPlatform())),
      asked_(Asked(platform_)) {}

bool MachineCapability::CanUse(std::string_view encoder, int height) const {
  if (std::find(asked_.begin(), asked_.end(), encoder) == asked_.end()) return true;
  // This shared pointer keeps the map alive while `item` points into it, even if another thread
  // publishes a new map meanwhile.
  const auto learned = Learned();
  if (!learned) return true;
  const auto* item = Find(*learned, encoder);
  return item != nullptr && item->second >= height;
}

void MachineCapability::Learn(std::stop_token stop) {
  const FFmpegRuntimeInfo& runtime = runtime_();
  if (!runtime.available) {
    host::LogLine("[machine] the playback libraries are not here; asking nothing");
    return;
  }
  // An existing row with an empty value still counts as an answer, namely that no hardware encoder
  // opened, so such a computer is not tried again until the version changes.
  Stored stored = Read(database_, stop);
  if (stored.encoders && stored.version == runtime.version) {
    // Spelled out before the map is moved away on the next line.
    const std::string spelled = Spell(&*stored.encoders);
    Publish(std::move(*stored.encoders));
    host::LogLine("[machine] converting with: " + spelled);
    return;
  }
  EncoderHeights encoders;
  for (const auto& rung : CodecLadder::HardwareEncoders(platform_)) {
    host::ThrowIfStopped(stop);
    const std::string name = Named(rung.args);
    if (name.empty()) continue;
    // The first height that opens is recorded and the rest are skipped, so the heights must run
    // from greatest to least. An encoder that fails at 2160 but opens at 1080 is kept as 1080; one
    // that opens at neither is left out of the map.
    for (const int height : HardwareTrial::kHeights) {
      if (!trial_(name, rung.args, height)) continue;
      encoders.emplace_back(name, height);
      break;
    }
  }
  // Published before it is stored, so a database failure in Keep still leaves this process with
  // what it learned.
  Publish(encoders);
  Keep(database_, encoders, runtime.version, stop);
  host::LogLine("[machine] asked this computer what it can convert with: " + Spell(&encoders));
}

void MachineCapability::Refused(std::string_view encoder, int height, std::stop_token stop) {
  const auto learned = Learned();
  if (height <= 0 || !learned) return;
  const auto* item = Find(*learned, encoder);
  if (item == nullptr) return;
  int lower = 0;
  // Picks the greatest trial height below the failed one: with trials at 2160 and 1080, a failure
  // at 2160 gives 1080, and a failure at 1080 gives 0, which removes the encoder.
  for (const int trial_height : HardwareTrial::kHeights)
    if (trial_height < height) lower = std::max(lower, trial_height);
  // Never raises an entry: if 1080 is already recorded, a failure at 2160 changes nothing and
  // writes nothing.
  if (lower >= item->second) return;
  EncoderHeights lowered;
  for (const auto& [name, learned_height] : *learned) {
    if (name != encoder) lowered.emplace_back(name, learned_height);
    else if (lower > 0) lowered.emplace_back(name, lower);
  }
  Publish(lowered);
  Keep(database_, lowered, runtime_().version, stop);
  host::LogLine("[machine] " + std::string(encoder) + " could not convert " + std::to_string(height) +
                "p after all; converting with: " + Spell(&lowered));
}

// The release store pairs with the acquire load in Learned, so a reader that sees the new pointer
// also sees the finished map.
void MachineCapability::Publish(EncoderHeights encoders) {
  learned_.store(std::make_shared<const EncoderHeights>(std::move(encoders)), std::memory_order_release);
}

// Uses Named just as Learn does, so the names CanUse looks up here match those in the learned map.
std::vector<std::string> MachineCapability::Asked(int platform) {
  std::vector<std::string> names;
  for (const auto& rung : CodecLadder::HardwareEncoders(platform)) {
    std::string name = Named(rung.args);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::string MachineCapability::Named(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-c:v") return args[i + 1];
  return "";
}

MachineCapability::Stored MachineCapability::Read(const data::Database& database, std::stop_token stop) {
  const data::Json rows = database.Query("SELECT key, value FROM config WHERE key IN (@p0, @p1)",
                                         {std::string(kEncodersKey), std::string(kVersionKey)}, std::move(stop));
  Stored stored;
  for (const auto& row : rows) {
    const auto& value = row["value"];
    const std::string text = value.is_string() ? value.get<std::string>() : "";
    if (row["key"] == kEncodersKey) stored.encoders = Split(text);
    else stored.version = text;
  }
  return stored;
}

void MachineCapability::Keep(const data::Database& database, const EncoderHeights& encoders,
                             const std::string& version, std::stop_token stop) {
  // The version goes last: if that write fails after a new trial, the old version stays beside the
  // new map, and the mismatch makes the next start try again.
  data::ConfigStore::Set(database, kEncodersKey, Join(encoders), stop);
  data::ConfigStore::Set(database, kVersionKey, version, stop);
}

EncoderHeights MachineCapability::Split(std::string_view text) {
  EncoderHeights encoders;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = host::TrimAsciiWhiteSpace(text.substr(0, comma));
    // Without a further comma the rest becomes empty, which ends the loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto equals = item.find('=');
    if (equals == std::string_view::npos || equals == 0) continue;
    const auto height = WholeNumber(item.substr(equals + 1));
    if (!height) continue;
    const std::string name(item.substr(0, equals));
    // A repeated name keeps its first position but takes the later height: "a=2160,b=1080,a=1080"
    // gives a=1080, b=1080.
    auto existing = std::find_if(encoders.begin(), encoders.end(), [&](const auto& e) { return e.first == name; });
    if (existing != encoders.end()) existing->second = *height;
    else encoders.emplace_back(name, *height);
  }
  return encoders;
}

std::string MachineCapability::Join(const EncoderHeights& encoders) {
  std::string text;
  for (const auto& [name, height] : encoders) {
    if (!text.empty()) text += ',';
    text += name + "=" + std::to_string(height);
  }
  return text;
}

std::string MachineCapability::Spell(const EncoderHeights* encoders) {
  if (encoders == nullptr || encoders->empty()) return "nothing but software";
  std::string text;
  for (const auto& [name, height] : *encoders) {
    if (!text.empty()) text += ", ";
    text += name + " up to " + std::to_string(height) + "p";
  }
  return text;
}

void MachineCapability::LearnAtStartUp(IMachineCapability& capability, std::chrono::milliseconds budget) {
  std::stop_source signal;
  // Learn runs on the calling thread while this one waits out the budget. The predicate is always
  // false, so the wait ends by time-out or when the jthread's destructor requests a stop on
  // return. The stop is cooperative: a trial gets no token, so one already running finishes first
  // and the wait can exceed the budget.
  std::jthread timer([&signal, budget](std::stop_token finished) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, finished, budget, [] { return false; });
    if (!finished.stop_requested()) signal.request_stop();
  });
  try {
    capability.Learn(signal.get_token());
  } catch (const host::OperationCancelled&) {
    host::LogLine("[machine] took too long to say what it can convert with; asking again next time");
  } catch (const std::exception& failure) {
    host::LogLine(std::string("[machine] could not ask what this computer can convert with: ") + failure.what());
  } catch (...) {
    host::LogLine("[machine] could not ask what this computer can convert with: an unknown failure");
  }
}

}  // namespace morvanta::media
