/*
 * Picks the streams a run carries as a list of source indexes, picture before sound, and answers
 * questions about such a list. Select rests on Nth, whose -1 for "no such stream" is kept out of
 * the list.
 */
#include "media/stream_choice.h"

#include <algorithm>

namespace morvanta::media {

std::vector<int> StreamChoice::Select(const std::vector<TrackKind>& kinds, int audio_index) {
  std::vector<int> selected;
  const int video = Nth(kinds, TrackKind::Video, 0);
  if (video >= 0) selected.push_back(video);
  // For the kinds audio, video, subtitle, audio, an audio_index of 1 gives {1, 3}; an audio_index
  // of 2 gives {1}, without falling back to another sound stream.
  const int audio = Nth(kinds, TrackKind::Audio, std::max(audio_index, 0));
  if (audio >= 0) selected.push_back(audio);
  return selected;
}

int StreamChoice::Nth(const std::vector<TrackKind>& kinds, TrackKind kind, int n) {
  if (n < 0) return -1;
  int rank = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] != kind) continue;
    if (rank++ == n) return static_cast<int>(i);
  }
  return -1;
}

bool StreamChoice::Carries(const std::vector<TrackKind>& kinds, const std::vector<int>& selected, TrackKind kind) {
  return std::any_of(selected.begin(), selected.end(), [&](int index) {
    return index >= 0 && static_cast<std::size_t>(index) < kinds.size() && kinds[index] == kind;
  });
}

bool StreamChoice::Nameless(const AVFormatContext* source, const std::vector<int>& selected) {
  return std::any_of(selected.begin(), selected.end(), [&](int index) {
    if (index < 0 || static_cast<unsigned>(index) >= source->nb_streams) return false;
    const AVCodecParameters* parameters = source->streams[index]->codecpar;
    return parameters->codec_type == AVMEDIA_TYPE_VIDEO && parameters->codec_id == AV_CODEC_ID_NONE;
  });
}

int64_t StreamChoice::Anchor(int64_t start_time, int64_t offset_ms) {
  // A start of 1,400,000 and an offset of 5,000 ms give 6,400,000. The unknown mark is a huge
  // negative number and must not enter the sum.
  return (start_time == AV_NOPTS_VALUE ? 0 : start_time) + offset_ms * 1000;
}

FFmpegError StreamChoice::Wording(FFmpegError error) {
  if (!error.Succeeded()) error.about_subtitles = true;
  return error;
}

}  // namespace morvanta::media
