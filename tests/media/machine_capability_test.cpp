// Learning, reuse and lowering of the machine's hardware encoders, with fake trials and a fake
// library check over a real database file, and start-up's bounded wait.
#include "media/machine_capability.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "data/config_store.h"
#include "data/data_test_support.h"
#include "data/schema.h"
#include "host/cancellation.h"
#include "media/encoder_catalogue.h"

namespace morvanta::media {
namespace {

using data::ConfigStore;
using data::LogCapture;

// Function-local statics let each check hand out a reference that stays valid. Loaded and Updated
// differ only in the version text, which is what the stored map is keyed on.
const FFmpegRuntimeInfo& Loaded() {
  static const FFmpegRuntimeInfo info{true, "", "5.1.test", ""};
  return info;
}
const FFmpegRuntimeInfo& Updated() {
  static const FFmpegRuntimeInfo info{true, "", "5.1.later", ""};
  return info;
}
// Stands for a computer where the libraries did not load, so Learn has to stop before its first
// trial.
const FFmpegRuntimeInfo& Missing() {
  static const FFmpegRuntimeInfo info = FFmpegRuntimeInfo::Missing("", "no libraries here");
  return info;
}

// A trial that answers by height and counts its calls.
struct FakeTrial {
  int up_to = 0;  // opens at heights <= up_to; 0 never
  // Shared because Function() copies the pointer into its lambda. The list stays readable through
  // the fake and stays alive in the lambda even when the fake was a temporary.
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  MachineCapability::Trial Function() const {
    // The limit is copied at this point, so changing up_to afterwards does not affect a trial
    // already handed out.
    return [up_to = up_to, asked = asked](const std::string& name, const std::vector<std::string>&, int height) {
      asked->push_back(name + "@" + std::to_string(height));
      return height <= up_to;
    };
  }
};

class MachineCapabilityTest : public data::DatabaseTestBase {
 protected:
  void SetUp() override { data::Schema::Apply(db_); }
  // Reads the database past the capability. nullopt means the key was never written, which differs
  // from a stored empty string, the answer "nothing works".
  std::optional<std::string> Row(std::string_view key) { return ConfigStore::Get(db_, key); }
};

TEST_F(MachineCapabilityTest, LearnsEachPlatformsHardwareEncodersAtTheGreatestHeightTheyOpen) {
  struct Case {
    int platform;
    int up_to;
    const char* stored;
    const char* spelled;
    std::vector<std::string> trials;
  };
  // Heights are tried from 2160 down to 1080, stopping at the first that opens. A limit of 2160
  // costs one trial per encoder. A limit of 1080 costs two, 2160 refused and then 1080 accepted. A
  // limit of 0 costs two as well and leaves the encoder out of the map.
  const Case cases[] = {
      {0, 2160, "h264_nvenc=2160,h264_qsv=2160,h264_amf=2160",
       "h264_nvenc up to 2160p, h264_qsv up to 2160p, h264_amf up to 2160p",
       {"h264_nvenc@2160", "h264_qsv@2160", "h264_amf@2160"}},
      {1, 1080, "h264_videotoolbox=1080", "h264_videotoolbox up to 1080p",
       {"h264_videotoolbox@2160", "h264_videotoolbox@1080"}},
      {2, 0, "", "nothing but software",
       {"h264_nvenc@2160", "h264_nvenc@1080", "h264_qsv@2160", "h264_qsv@1080", "h264_vaapi@2160",
        "h264_vaapi@1080"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    // The cases share one database and one library version, so a map left by the case before would
    // be reused and no trial would run. Removing the map alone is enough to force a new asking.
    ConfigStore::Delete(db_, MachineCapability::kEncodersKey);
    FakeTrial trial{c.up_to};
    MachineCapability capability(db_, trial.Function(), Loaded, c.platform);
    // Building the object reads and asks nothing; the map stays null until Learn.
    EXPECT_EQ(capability.Learned(), nullptr);
    LogCapture log;
    capability.Learn({});
    EXPECT_EQ(*trial.asked, c.trials);
    EXPECT_EQ(Row("hardware_encoders"), c.stored);
    EXPECT_EQ(Row("hardware_encoders_for"), "5.1.test");
    EXPECT_EQ(log.lines, std::vector<std::string>{std::string("[machine] asked this computer what it can convert with: ") +
                                                  c.spelled});
    // 720 is never tried itself. It is covered by the trial at 1080, so its answer follows up_to
    // >= 1080, and with a limit of 0 all three heights are refused.
    const std::string first = MachineCapability::Asked(c.platform).front();
    EXPECT_EQ(capability.CanUse(first, 2160), c.up_to >= 2160);
    EXPECT_EQ(capability.CanUse(first, 1080), c.up_to >= 1080);
    EXPECT_EQ(capability.CanUse(first, 720), c.up_to >= 1080);
    EXPECT_TRUE(capability.CanUse("libx264", 4320)) << "software encoders are not the capability's question";
    EXPECT_TRUE(capability.CanUse("libopenh264", 2160));
  }
}

TEST_F(MachineCapabilityTest, ReusesTheStoredMapWhileTheLibrariesStayTheSame) {
  FakeTrial first{2160};
  // The temporary is gone after this line, so whatever the next capability knows must come from
  // the database rows.
  MachineCapability(db_, first.Function(), Loaded, 2).Learn({});

  // This trial would refuse every height. Had it been consulted, the map would be empty and the
  // 2160p answers below would fail.
  FakeTrial second{0};
  MachineCapability again(db_, second.Function(), Loaded, 2);
  LogCapture log;
  again.Learn({});
  EXPECT_TRUE(second.asked->empty()) << "no trial runs";
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "[machine] converting with: h264_nvenc up to 2160p, h264_qsv up to 2160p, h264_vaapi up to 2160p"});
  EXPECT_TRUE(again.CanUse("h264_vaapi", 2160));

  // An update of the libraries asks again and rewrites both rows.
  FakeTrial third{1080};
  MachineCapability updated(db_, third.Function(), Updated, 2);
  updated.Learn({});
  // Three encoders are each refused at 2160 and accepted at 1080, which makes six calls.
  EXPECT_EQ(third.asked->size(), 6u);
  EXPECT_EQ(Row("hardware_encoders"), "h264_nvenc=1080,h264_qsv=1080,h264_vaapi=1080");
  EXPECT_EQ(Row("hardware_encoders_for"), "5.1.later");
  EXPECT_FALSE(updated.CanUse("h264_nvenc", 2160));

  // A stored empty map is reused as "nothing".
  ConfigStore::Set(db_, "hardware_encoders", "");
  // The version row still reads 5.1.later and matches Updated, so an empty map is the only thing
  // that could wrongly prompt a new asking. This trial would accept everything, which would show
  // at once.
  FakeTrial fourth{2160};
  MachineCapability nothing(db_, fourth.Function(), Updated, 2);
  nothing.Learn({});
  EXPECT_TRUE(fourth.asked->empty());
  EXPECT_FALSE(nothing.CanUse("h264_vaapi", 720));
  // Null and empty mean opposite things to CanUse: null is "not asked yet" and lets every encoder
  // through, empty is "asked, none works" and refuses the hardware ones.
  ASSERT_NE(nothing.Learned(), nullptr);
  EXPECT_TRUE(nothing.Learned()->empty());
}

TEST_F(MachineCapabilityTest, WithoutTheLibrariesNothingIsAskedOrStored) {
  // The trial would accept 2160, so a stored row or a learned map could only come from asking
  // despite the missing libraries.
  FakeTrial trial{2160};
  MachineCapability capability(db_, trial.Function(), Missing, 2);
  LogCapture log;
  capability.Learn({});
  EXPECT_EQ(log.lines, std::vector<std::string>{"[machine] the playback libraries are not here; asking nothing"});
  EXPECT_TRUE(trial.asked->empty());
  EXPECT_EQ(Row("hardware_encoders"), std::nullopt);
  EXPECT_EQ(capability.Learned(), nullptr);
  EXPECT_TRUE(capability.CanUse("h264_vaapi", 2160)) << "nothing learned: every encoder counts as usable";
}

TEST_F(MachineCapabilityTest, RefusalsLowerThenForgetAnEncoder) {
  MachineCapability capability(db_, FakeTrial{2160}.Function(), Loaded, 1);
  capability.Refused("h264_videotoolbox", 2160, {});  // nothing learned yet: nothing happens
  capability.Learn({});
  // Captured only after Learn, so that its own line stays out of the refusals checked below.
  LogCapture log;
  capability.Refused("h264_videotoolbox", 4320, {});  // above every trial height: no change
  // A height of 0 names no real size and must not be read as "fails at everything", which would
  // drop the encoder.
  capability.Refused("h264_videotoolbox", 0, {});
  capability.Refused("h264_nvenc", 1080, {});  // not learned here
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(capability.CanUse("h264_videotoolbox", 2160));

  // A refusal moves the encoder to the greatest trial height below the refused one, here from 2160
  // to 1080, and writes the lowered map back so that the next start knows it too.
  capability.Refused("h264_videotoolbox", 2160, {});
  EXPECT_FALSE(capability.CanUse("h264_videotoolbox", 2160));
  EXPECT_TRUE(capability.CanUse("h264_videotoolbox", 1080));
  EXPECT_EQ(Row("hardware_encoders"), "h264_videotoolbox=1080");
  capability.Refused("h264_videotoolbox", 1440, {});  // lowers to 1080, which it already is
  // No trial height lies below 1080, so the encoder leaves the map and even 720 is refused. The
  // row becomes empty instead of being deleted, and the version row stays, so the next start does
  // not ask again.
  capability.Refused("h264_videotoolbox", 1080, {});
  EXPECT_FALSE(capability.CanUse("h264_videotoolbox", 720));
  EXPECT_EQ(Row("hardware_encoders"), "");
  EXPECT_EQ(Row("hardware_encoders_for"), "5.1.test");
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "[machine] h264_videotoolbox could not convert 2160p after all; converting with: "
                           "h264_videotoolbox up to 1080p",
                           "[machine] h264_videotoolbox could not convert 1080p after all; converting with: "
                           "nothing but software"}));
}

TEST(MachineCapabilityText, StoredFormSpellingAndNames) {
  // Bad entries are skipped one by one without losing the good ones: the empty entry, "b = x"
  // whose value is no number, and "=4" which has no name. Spaces around a value are trimmed.
  EXPECT_EQ(MachineCapability::Split("a=1,,b = x, c=3 ,=4"), (EncoderHeights{{"a", 1}, {"c", 3}}));
  // A repeated name takes its later height, so x ends at 1080 and appears once.
  EXPECT_EQ(MachineCapability::Split("x=2160,y=1080,x=1080"), (EncoderHeights{{"x", 1080}, {"y", 1080}}));
  // A leading plus sign is accepted, but a fraction, an empty value and a missing equals sign each
  // drop their entry.
  EXPECT_EQ(MachineCapability::Split("z= +720 ,w=1.5,v=,u"), (EncoderHeights{{"z", 720}}));
  EXPECT_TRUE(MachineCapability::Split("").empty());
  // The given order is kept, not sorted by name.
  EXPECT_EQ(MachineCapability::Join({{"h264_videotoolbox", 2160}, {"h264_qsv", 1080}}),
            "h264_videotoolbox=2160,h264_qsv=1080");
  EXPECT_EQ(MachineCapability::Spell(nullptr), "nothing but software");
  const EncoderHeights one{{"h264_videotoolbox", 2160}};
  EXPECT_EQ(MachineCapability::Spell(&one), "h264_videotoolbox up to 2160p");
  // The value after the first -c:v wins; the second one is ignored.
  EXPECT_EQ(MachineCapability::Named({"-vf", "scale=-2:1080", "-c:v", "h264_vaapi", "-c:v", "x"}), "h264_vaapi");
  // Here -c:v is the last argument, so there is no value to read and the name is empty.
  EXPECT_EQ(MachineCapability::Named({"-b:v", "3M", "-c:v"}), "");
  EXPECT_EQ(MachineCapability::Asked(0), (std::vector<std::string>{"h264_nvenc", "h264_qsv", "h264_amf"}));
  EXPECT_EQ(MachineCapability::Asked(1), (std::vector<std::string>{"h264_videotoolbox"}));
  EXPECT_EQ(MachineCapability::Asked(2), (std::vector<std::string>{"h264_nvenc", "h264_qsv", "h264_vaapi"}));
  EXPECT_EQ(MachineCapability::Asked(7), MachineCapability::Asked(2)) << "any other system counts as Linux";
}

TEST_F(MachineCapabilityTest, ALearningCutShortLearnsAndStoresNothing) {
  // Each trial outlasts the signal: the first encoder is tried, the second is never taken up.
  FakeTrial counted{2160};
  // The sleep comes before the inner call, so a trial is recorded only once its 300 ms are over.
  auto slow = [inner = counted.Function()](const std::string& name, const std::vector<std::string>& args, int h) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return inner(name, args, h);
  };
  MachineCapability capability(db_, slow, Loaded, 2);
  LogCapture log;
  // The signal comes at 100 ms, in the middle of the first trial. The recorded name checked next
  // shows that the call returns only after that trial has ended, not at the signal.
  MachineCapability::LearnAtStartUp(capability, std::chrono::milliseconds(100));
  EXPECT_EQ(*counted.asked, std::vector<std::string>{"h264_nvenc@2160"});
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "[machine] took too long to say what it can convert with; asking again next time"});
  EXPECT_EQ(capability.Learned(), nullptr);
  // The first encoder did open at 2160, yet its result is dropped: a partial map stored with the
  // version would later be reused as complete.
  EXPECT_EQ(Row("hardware_encoders"), std::nullopt);
  EXPECT_TRUE(capability.CanUse("h264_nvenc", 2160));
}

// A capability that waits for its stop signal, or fails.
class FakeCapability : public IMachineCapability {
 public:
  explicit FakeCapability(bool fail) : fail_(fail) {}
  bool CanUse(std::string_view, int) const override { return true; }
  void Learn(std::stop_token stop) override {
    if (fail_) throw std::runtime_error("the disk is on fire");
    std::mutex mutex;
    // The _any variant is needed because its waits accept a stop token. The predicate is never
    // true, so the wait ends only on the stop signal or after 30 seconds.
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    // Turns the stop into the cancellation exception, which start-up reports as taking too long,
    // unlike the failure thrown above.
    host::ThrowIfStopped(stop);
  }
  void Refused(std::string_view, int, std::stop_token) override {}

 private:
  bool fail_;
};

TEST(MachineCapabilityStartUp, WaitsAboutFiveSecondsForALearningThatOutlastsItThenGoesOn) {
  FakeCapability endless(false);
  LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  MachineCapability::LearnAtStartUp(endless);
  const auto waited = std::chrono::steady_clock::now() - started;
  // The lower bound leaves 100 ms for timer slack. The upper one is far below the 30 seconds the
  // fake would wait without a signal.
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  EXPECT_LT(waited, std::chrono::milliseconds(7000));
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "[machine] took too long to say what it can convert with; asking again next time"});

  FakeCapability failing(true);
  LogCapture failure;
  // The exception must not leave this call, since start-up goes on without the answer; its text
  // ends up in the log line.
  MachineCapability::LearnAtStartUp(failing);
  EXPECT_EQ(failure.lines, std::vector<std::string>{
                               "[machine] could not ask what this computer can convert with: the disk is on fire"});
}

// An inner catalogue that has every encoder but "missing".
class FakeInstalled : public IEncoderCatalogue {
 public:
  bool Has(std::string_view encoder, int) const override { return encoder != "missing"; }
};

TEST_F(MachineCapabilityTest, ProvenEncodersNeedTheLibrariesAndTheMachine) {
  FakeInstalled installed;
  MachineCapability capability(db_, FakeTrial{1080}.Function(), Loaded, 2);
  // Built before Learn, yet its answers change afterwards, so it consults the capability on each
  // call and keeps no copy of the map.
  ProvenEncoders proven(installed, capability);
  EXPECT_TRUE(proven.Has("h264_vaapi", 2160)) << "before learning every hardware encoder counts";
  // Nothing is learned yet and the capability would agree, so this refusal comes from the inner
  // catalogue alone.
  EXPECT_FALSE(proven.Has("missing", 720));
  capability.Learn({});
  EXPECT_FALSE(proven.Has("h264_vaapi", 2160));
  EXPECT_TRUE(proven.Has("h264_vaapi", 1080));
  EXPECT_TRUE(proven.Has("libx264", 2160));
}

TEST(EncoderCatalogue, AnswersFromTheLoadedLibraries) {
  // Uses the real libraries, so the test needs a build that includes libx264. The height plays no
  // part in these answers.
  EncoderCatalogue catalogue;
  EXPECT_TRUE(catalogue.Has("libx264", 0));
  EXPECT_TRUE(catalogue.Has("aac", 2160));
  EXPECT_FALSE(catalogue.Has("", 0));
  EXPECT_FALSE(catalogue.Has("no_such_encoder", 0));
  EXPECT_FALSE(catalogue.Has("no_such_encoder", 0)) << "cached answers stay";
}

}  // namespace
}  // namespace morvanta::media
