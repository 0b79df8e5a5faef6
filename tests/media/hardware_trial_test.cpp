// The real hardware trial on this machine, the rung settings it reads, and what the ladder offers
// once the machine has been asked. The development and CI machines have no GPU: tests that expect
// no hardware skip themselves where a render device exists.
#include "media/hardware_trial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "data/config_store.h"
#include "data/data_test_support.h"
#include "data/schema.h"
#include "media/codec_ladder.h"
#include "media/encoder_catalogue.h"
#include "media/ffmpeg_runtime.h"
#include "media/libav.h"
#include "media/machine_capability.h"
#include "support/loopback_http_client.h"
#include "support/server_process.h"
#include "support/temp_folder.h"

namespace morvanta::media {
namespace {

// Looks for the device node and nothing more, so a true result does not promise that an encoder
// works.
bool RenderDeviceHere() { return std::filesystem::exists("/dev/dri/renderD128"); }

// Arguments are read as name and value pairs, and leading dashes are removed from the name. The
// codec and filter options are left out, as they are no encoder settings. In the last row "h264"
// has no dash, so its pair is dropped, "--global_quality" loses both dashes, and "-quality" has no
// value left to pair with.
TEST(HardwareTrial, SettingsReadTheRungInPairs) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    OptionList expected;
  };
  const Case cases[] = {
      {"nvenc", {"-c:v", "h264_nvenc", "-preset", "p2", "-cq", "20"}, {{"preset", "p2"}, {"cq", "20"}}},
      {"vaapi",
       {"-c:v", "h264_vaapi", "-vaapi_device", "/dev/dri/renderD128", "-vf", "format=nv12,hwupload"},
       {{"vaapi_device", "/dev/dri/renderD128"}}},
      {"filters skipped", {"-filter:v", "scale=-2:1080", "-b:v", "6M"}, {{"b:v", "6M"}}},
      {"pairs not switches", {"h264", "x", "--global_quality", "23", "-quality"}, {{"global_quality", "23"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(HardwareTrial::Settings(c.args), c.expected) << c.name;
}

// The kind is the name under which libav looks up a device type, hence "d3d11va" for
// AV_PIX_FMT_D3D11. A format without hardware has no kind and counts as unreachable.
TEST(HardwareTrial, DeviceKindsAreThePixelFormatsNames) {
  EXPECT_EQ(HardwareTrial::DeviceKind(AV_PIX_FMT_VAAPI), "vaapi");
  EXPECT_EQ(HardwareTrial::DeviceKind(AV_PIX_FMT_CUDA), "cuda");
  EXPECT_EQ(HardwareTrial::DeviceKind(AV_PIX_FMT_D3D11), "d3d11va");
  EXPECT_EQ(HardwareTrial::DeviceKind(AV_PIX_FMT_NONE), "");
  EXPECT_FALSE(HardwareTrial::DeviceReachable(AV_PIX_FMT_NONE));
}

// libx264 needs no device, so this shows that the trial can succeed and that the failures in the
// next test come from the hardware encoders. An unknown encoder gives false and no exception.
TEST(HardwareTrial, ASoftwareEncoderOpensAndAMissingOneDoesNot) {
  EXPECT_TRUE(HardwareTrial::Works("libx264", {"-c:v", "libx264", "-preset", "veryfast", "-b:v", "3M"}, 1080));
  EXPECT_TRUE(HardwareTrial::Works("libx264", {"-c:v", "libx264", "-not_an_option", "1"}, 2160))
      << "options the encoder does not know do not fail the trial";
  EXPECT_FALSE(HardwareTrial::Works("no_such_encoder", {}, 1080));
}

TEST(HardwareTrial, ThisMachinesHardwareEncodersFailQuickly) {
  if (RenderDeviceHere()) GTEST_SKIP() << "this machine has a render device";
  // The libraries are loaded once per process, before the trials being timed.
  ASSERT_FALSE(FFmpegRuntime::EnsureInitialized().version.empty());
  // Tries each Linux rung at each trial height. The limit applies to a single trial, because a
  // slow failure would be repeated for all of them when the machine is asked.
  for (const auto& rung : CodecLadder::HardwareEncoders(FFmpegRuntime::kLinux)) {
    const std::string name = MachineCapability::Named(rung.args);
    for (const int height : HardwareTrial::kHeights) {
      const auto started = std::chrono::steady_clock::now();
      EXPECT_FALSE(HardwareTrial::Works(name, rung.args, height)) << name << " at " << height;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1)) << name;
    }
  }
}

// Skipping in SetUp also keeps the test body from running. The schema has to be applied before
// MachineCapability can store or read its answer.
class RealLearning : public data::DatabaseTestBase {
 protected:
  void SetUp() override {
    if (RenderDeviceHere()) GTEST_SKIP() << "this machine has a render device";
    data::Schema::Apply(db_);
  }
};

// Follows one answer from the real trials through the database to the ladder. The first object
// asks the machine, the second has to manage with what was stored.
TEST_F(RealLearning, StoresNothingButSoftwareReusesItAndTheLadderOffersX264) {
  int trials = 0;
  // Passes each call on to the real trial and counts it, so that reuse can be proved by a count
  // and not just by the log text.
  auto counted = [&trials](const std::string& name, const std::vector<std::string>& args, int height) {
    ++trials;
    return HardwareTrial::Works(name, args, height);
  };
  const std::string version = FFmpegRuntime::EnsureInitialized().version;
  ASSERT_FALSE(version.empty());
  {
    // The block ends the first object and its log capture, so the second object can know the
    // answer from the database alone.
    MachineCapability capability(db_, counted);
    data::LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    capability.Learn({});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(trials, 6);
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "[machine] asked this computer what it can convert with: nothing but software"});
    // Finding nothing is an answer worth storing as well. The library version is kept beside it,
    // and the second Learn below then runs no trials.
    EXPECT_EQ(data::ConfigStore::Get(db_, "hardware_encoders"), "");
    EXPECT_EQ(data::ConfigStore::Get(db_, "hardware_encoders_for"), version);
  }
  // Reset so that the zero expected below speaks for the second object alone.
  trials = 0;
  MachineCapability again(db_, counted);
  data::LogCapture log;
  again.Learn({});
  EXPECT_EQ(trials, 0);
  EXPECT_EQ(log.lines, std::vector<std::string>{"[machine] converting with: nothing but software"});

  EncoderCatalogue installed;
  // Combines the encoders that libav contains with those the machine has proved, here through the
  // object that read the stored answer.
  ProvenEncoders proven(installed, again);
  for (const int height : {720, 1080, 2160}) {
    SCOPED_TRACE(height);
    // The client declares no codecs, and the plan is expected to hold a single attempt, a software
    // conversion.
    const ProbeResult probe{.video_codec = "mpeg2video", .audio_codecs = {"ac3"}, .audio_channels = 2, .height = height};
    std::vector<std::string> modes;
    for (const auto& attempt : CodecLadder::Plan(probe, {"/media/film.ts"}, true, ClientCodecs{},
                                                 FFmpegRuntime::kLinux, &proven))
      modes.push_back(attempt.mode);
    // With hardware ruled out, 720 and 1080 lines give plain x264, while 2160 gives
    // "x264/smaller".
    EXPECT_EQ(modes, std::vector<std::string>{height >= 1440 ? "x264/smaller" : "x264"});
  }
}

}  // namespace
}  // namespace morvanta::media

namespace morvanta::testing {
namespace {

// The same promise as above, checked on a real server process and its printed lines.
TEST(CapabilityAtStartUp, TheFirstStartAsksTheMachineAndTheSecondReusesTheAnswer) {
  if (std::filesystem::exists("/dev/dri/renderD128")) GTEST_SKIP() << "this machine has a render device";
  TempFolder temp;
  // Both starts share this folder, which is how the second finds the first one's answer. The order
  // of the two cases below therefore matters.
  const auto data = temp / "data";
  struct Start {
    const char* expected;
  };
  for (const Start start : {Start{"[machine] asked this computer what it can convert with: nothing but software"},
                            Start{"[machine] converting with: nothing but software"}}) {
    const int port = FreeLoopbackPort();
    // The process lives for one turn of the loop and is stopped at its end, so the two servers do
    // not use the data folder at the same time.
    ServerProcess server({.data_dir = data, .arguments = {"--port", std::to_string(port)}});
    // The lines are collected once the server is listening, so the machine line has to be printed
    // by then.
    ASSERT_TRUE(server.WaitForLine("[startup] Listening on ")) << "server did not come up";
    std::vector<std::string> machine;
    for (const auto& line : server.Lines())
      if (line.starts_with("[machine] ")) machine.push_back(line);
    EXPECT_EQ(machine, std::vector<std::string>{start.expected});
    // SIGTERM has to lead to an orderly exit with status 0.
    EXPECT_EQ(server.Stop(SIGTERM), 0);
  }
}

}  // namespace
}  // namespace morvanta::testing
