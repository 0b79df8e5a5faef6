#pragma once
// A recording manager for tests on a fresh database with two accounts (1 carries two streams at
// once, 2 only one), a recordings folder, a driven clock, scripted runs and a real provider line.
#include "data/database.h"
#include "library/recording_paths.h"
#include "library/recordings.h"
#include "live/provider_line.h"
#include "media/media_inspector.h"
#include "recording_doubles.h"
#include "temp_folder.h"

namespace morvanta::testing {

class RecordingLibrary {
 public:
  RecordingLibrary();

  TempFolder folder;
  data::Database db{folder / "rado.db"};
  library::RecordingPaths paths{false, folder / "recordings"};
  SteppingClock clock;
  SteppingRemuxClock remux{clock};
  ScriptedRecordingPipeline pipeline;
  media::MediaInspector inspector;
  live::ProviderLine line{clock};
  library::Recordings recordings{db, paths, data::RecordingLimits{}, pipeline, inspector, remux, clock, &line};
};

}  // namespace morvanta::testing
