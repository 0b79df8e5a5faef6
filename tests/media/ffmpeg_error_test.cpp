#include "media/ffmpeg_error.h"

#include <gtest/gtest.h>

#include <cstdarg>

#include "host/trace.h"
#include "media/ffmpeg_log.h"
#include "media/ffmpeg_runtime.h"
#include "media/libav.h"

namespace morvanta::media {
namespace {

TEST(FFmpegError, ClassifiesLibavCodes) {
  struct Case {
    int32_t code;
    FFmpegFailure failure;
  };
  const Case cases[] = {
      {0, FFmpegFailure::None},
      {AVERROR_EOF, FFmpegFailure::EndOfStream},
      {AVERROR_EXIT, FFmpegFailure::Canceled},
      {AVERROR_INVALIDDATA, FFmpegFailure::SourceUnreadable},
      {AVERROR_INPUT_CHANGED, FFmpegFailure::SourceUnreadable},
      {AVERROR_HTTP_NOT_FOUND, FFmpegFailure::SourceNotFound},
      {AVERROR_HTTP_FORBIDDEN, FFmpegFailure::SourceUnreachable},
      {AVERROR_HTTP_SERVER_ERROR, FFmpegFailure::SourceUnreachable},
      {AVERROR_HTTP_TOO_MANY_REQUESTS, FFmpegFailure::Other},
      {AVERROR_HTTP_OTHER_4XX, FFmpegFailure::SourceUnreachable},
      {AVERROR_PROTOCOL_NOT_FOUND, FFmpegFailure::Unsupported},
      {AVERROR_PATCHWELCOME, FFmpegFailure::Unsupported},
      {-2, FFmpegFailure::SourceNotFound},
      {-12, FFmpegFailure::OutOfMemory},
      {-11, FFmpegFailure::Again},
      {-35, FFmpegFailure::Again},
      {-60, FFmpegFailure::Timeout},
      {-110, FFmpegFailure::Timeout},
      {-138, FFmpegFailure::Timeout},
      {-111, FFmpegFailure::SourceUnreachable},
      {-61, FFmpegFailure::SourceUnreachable},
      {-28, FFmpegFailure::StorageFull},
      {-13, FFmpegFailure::SourceUnreadable},
      {-5, FFmpegFailure::SourceUnreadable},
      {-22, FFmpegFailure::Other},
      {INT32_MIN, FFmpegFailure::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(FFmpegError::Classify(c.code), c.failure) << c.code;
}

TEST(FFmpegError, FromBuildsTheDetailAndOnlyUnreachableAndTimeoutRetry) {
  FFmpegRuntime::EnsureInitialized();
  EXPECT_EQ(FFmpegError::From(0, "x"), FFmpegError::Success());
  EXPECT_EQ(FFmpegError::From(5, "x"), FFmpegError::Success());
  EXPECT_EQ(FFmpegError::From(5, "x").detail, "");

  const FFmpegError timeout = FFmpegError::From(-110, "avformat_open_input");
  EXPECT_EQ(timeout.detail, "avformat_open_input failed: Connection timed out (-110)");
  EXPECT_TRUE(timeout.Retryable());
  EXPECT_TRUE(FFmpegError::From(-111, "x").Retryable());
  EXPECT_FALSE(FFmpegError::From(AVERROR_EXIT, "x").Retryable());
  EXPECT_FALSE(FFmpegError::From(AVERROR_HTTP_NOT_FOUND, "x").Retryable());
  EXPECT_EQ(FFmpegError::From(AVERROR_HTTP_NOT_FOUND, "x").FailureText(), "");

  const FFmpegError missing = FFmpegError::RuntimeMissing("no libraries");
  EXPECT_EQ(missing.code, 0);
  EXPECT_EQ(missing.detail, "no libraries");
  EXPECT_EQ(missing.FailureText(), "playback.components_missing");
  EXPECT_FALSE(missing.Retryable());

  try {
    FFmpegResult::Ensure(AVERROR_EOF, "av_read_frame");
    FAIL() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_EQ(e.Error().failure, FFmpegFailure::EndOfStream);
    EXPECT_STREQ(e.what(), "av_read_frame failed: End of file (-541478725)");
  }
  EXPECT_EQ(FFmpegResult::Ensure(3, "x"), 3);
}

TEST(FFmpegLogBuffer, KeepsTheNewestLinesWithinTheBound) {
  FFmpegLogBuffer buffer;
  EXPECT_EQ(buffer.Recent(), "");
  for (int i = 0; i < 300; ++i) {
    std::string line = std::to_string(i);
    line.resize(40, '.');
    buffer.Add(line);
  }
  const std::string recent = buffer.Recent();
  EXPECT_EQ(recent.size(), 199u * 41 - 1);  // 199 x 41 = 8159 fits, 200 x 41 = 8200 does not
  EXPECT_EQ(recent.substr(0, 3), "101");
  EXPECT_EQ(recent.substr(recent.size() - 40, 3), "299");

  FFmpegLogBuffer single;
  single.Add(std::string(10000, 'x'));
  EXPECT_EQ(single.Recent().size(), 10000u);
  single.Add("short");
  EXPECT_EQ(single.Recent(), "short");
}

TEST(FFmpegLogBuffer, DropsProgressLinesAndCutsAddresses) {
  FFmpegLogBuffer buffer;
  buffer.Add("");
  buffer.Add("frame=  10 fps=0.0");
  buffer.Add("size=     256kB time=00:00:01");
  buffer.Add(" frame= kept");
  buffer.Add("[hls @ 0x1] Opening 'http://alice:pw1@example.net:8080/live/alice/pw1/42.ts?token=t0k' for reading");
  EXPECT_EQ(buffer.Recent(), " frame= kept\n[hls @ 0x1] Opening 'http://example.net/\xE2\x80\xA6/42.ts' for reading");
}

void ReceiveLine(int level, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  FFmpegLog::Receive(nullptr, level, format, arguments);
  va_end(arguments);
}

TEST(FFmpegLog, LinesGoToTheBufferCurrentOnTheThread) {
  ASSERT_TRUE(FFmpegRuntime::EnsureInitialized().available);
  if (host::Trace::On()) GTEST_SKIP() << "levels differ while tracing";
  FFmpegLogBuffer outer, inner;
  ReceiveLine(AV_LOG_ERROR, "nobody listens\n");
  {
    auto outer_scope = FFmpegLog::Capture(outer);
    ReceiveLine(AV_LOG_ERROR, "to %s %d\r\n", "outer", 1);
    {
      auto inner_scope = FFmpegLog::Capture(inner);
      ReceiveLine(AV_LOG_INFO, "to inner  \n");
      ReceiveLine(AV_LOG_VERBOSE, "too chatty\n");
      ReceiveLine(AV_LOG_INFO, "frame=   1 fps=1\n");
      inner_scope.Dispose();
      inner_scope.Dispose();
      FFmpegLog::Record("outer again");
    }
    std::thread([] { ReceiveLine(AV_LOG_ERROR, "other thread\n"); }).join();
  }
  FFmpegLog::Record("after");
  EXPECT_EQ(outer.Recent(), "to outer 1\nouter again");
  EXPECT_EQ(inner.Recent(), "to inner");
}

}  // namespace
}  // namespace morvanta::media
