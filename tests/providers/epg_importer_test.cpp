/*
 * Imports XMLTV guides from a local fake provider into a guide database and compares the stored
 * rows, the returned count and the log lines. HttpEpgSource downloads into a spool folder, and
 * EpgImporter parses the file and stores its programmes. The tests separate failures that must
 * leave the rows alone, such as a bad status, a cut transfer, a read error or a cancellation, from
 * a document that merely breaks off, whose complete programmes are kept.
 */
#include "providers/epg_importer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "fake_provider.h"
#include "guide_database.h"
#include "guide_files.h"
#include "host/cancellation.h"
#include "host/http_client.h"
#include "host/http_client_factory.h"
#include "providers/http_epg_source.h"

namespace morvanta::providers {
namespace {

using testing::FakeProvider;
using testing::FakeReply;
using testing::GuideDatabase;
using testing::GuideLogCapture;

std::string GuideFixture(std::string_view name) {
  return testing::ReadFileBytes(testing::FakeProvider::FixturesDir() / "xmltv" / name);
}

FakeReply GuideReply(std::string body) { return FakeReply::Text(std::move(body), "application/xml"); }

// A guide file whose reading fails part-way: `head` comes through, then the read fails (a socket
// with nothing more in it, read without waiting).
class FailingSource final : public IEpgSource {
 public:
  explicit FailingSource(std::string head) : head_(std::move(head)) {}
  // Closes just the writing end; the reading end was handed to the EpgFile.
  ~FailingSource() override {
    if (writer_ >= 0) ::close(writer_);
  }
  EpgFile Fetch(std::string_view, std::stop_token) override {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
      throw std::system_error(errno, std::generic_category(), "socketpair");
    }
    // Kept open on purpose: if the writer were closed, the reader would see a normal end of file
    // after the head. With it open and the socket non-blocking, the next read fails instead.
    writer_ = ends[1];
    // Nobody is reading yet, so the whole head has to fit into the socket buffer; a short write
    // fails the expectation.
    EXPECT_EQ(::write(writer_, head_.data(), head_.size()), static_cast<ssize_t>(head_.size()));
    return EpgFile::FromDescriptor(ends[0]);
  }

 private:
  std::string head_;
  int writer_ = -1;
};

// The declaration order matters: source_ is built from clients_ and spool_, and importer_ from the
// database and source_, so those must exist first and outlive them.
class EpgImporterTest : public ::testing::Test {
 protected:
  GuideDatabase guide_db_;
  FakeProvider provider_;
  host::HttpClientFactory clients_;
  testing::TempFolder spool_;
  HttpEpgSource source_{clients_, spool_.Path()};
  EpgImporter importer_{guide_db_.db(), source_};
};

TEST_F(EpgImporterTest, PlainAndGzipGuidesStoreTheSameRows) {
  const std::string plain = GuideFixture("ektotv-xmltv_example.xml") ;
  provider_.Route("/guide.xml", GuideReply(plain));
  // A ".gz" file served as it is, without any content encoding.
  provider_.Route("/guide.xml.gz", FakeReply::Text(testing::GzipBytes(plain), "application/octet-stream"));

  GuideLogCapture log;
  EXPECT_EQ(importer_.Import(provider_.Url("/guide.xml"), {}), 5);
  const auto plain_rows = guide_db_.ProgrammeRows();
  // The table is emptied so that the rows compared next can come from the compressed guide alone.
  guide_db_.db().Execute("DELETE FROM epg_programmes");
  EXPECT_EQ(importer_.Import(provider_.Url("/guide.xml.gz"), {}), 5);
  EXPECT_EQ(guide_db_.ProgrammeRows(), plain_rows);
  ASSERT_EQ(plain_rows.size(), 5u);
  // Fields are channel, start, end, title, description and category, with times in Unix seconds;
  // this programme lasts 3600 of them. The trailing bar is an empty category.
  EXPECT_EQ(plain_rows[0],
            "channel_one|1648749600|1648753200|Programme Five: YYYY|"
            "This programme entry showcases a programme with no credits|");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"[epg] 5 programmes stored from http://127.0.0.1/guide.xml",
                                                   "[epg] 5 programmes stored from http://127.0.0.1/guide.xml.gz"}));
  // The guide-file client sends no User-Agent, and the spool file is gone.
  EXPECT_FALSE(provider_.LastRequest().Header("User-Agent").has_value());
  EXPECT_TRUE(std::filesystem::is_empty(spool_.Path()));
}

TEST_F(EpgImporterTest, LocalTimeWithOffsetIsStoredAsUtc) {
  provider_.Route("/guide.xml", GuideReply(R"(<tv><programme channel="one" start="20240301200000 +0100" stop="20240301210000 +0100">
      <title> Evening News </title><desc>Headlines</desc><category>News</category></programme></tv>)"));
  EXPECT_EQ(importer_.Import(provider_.Url("/guide.xml"), {}), 1);
  // 20:00 at +0100 is 19:00 UTC, which is 1709319600, and the end an hour later is 1709323200. The
  // spaces around the title are trimmed.
  EXPECT_EQ(guide_db_.ProgrammeRows(),
            std::vector<std::string>{"one|1709319600|1709323200|Evening News|Headlines|News"});
}

TEST_F(EpgImporterTest, ReimportReplacesInsteadOfAddingCopies) {
  provider_.Route("/guide.xml", GuideReply(GuideFixture("iptv-org-epg_guide.xml")));
  EXPECT_EQ(importer_.Import(provider_.Url("/guide.xml"), {}), 7);
  const auto first = guide_db_.ProgrammeRows();
  EXPECT_EQ(first.size(), 7u);
  // The count is of programmes stored, not of new rows, so the second import reports 7 again.
  EXPECT_EQ(importer_.Import(provider_.Url("/guide.xml"), {}), 7);
  EXPECT_EQ(guide_db_.ProgrammeRows(), first);

  // Within one file: same channel, start and title twice leaves the later row; both count.
  provider_.Route("/twice.xml", GuideReply(R"(<tv>
      <programme channel="x" start="20240301200000"><title>Film</title><desc>first</desc></programme>
      <programme channel="x" start="20240301200000"><title>Film</title><desc>second</desc></programme>
      <programme start="20240301200000"><title>No channel</title></programme></tv>)"));
  // The programme without a channel is skipped and not counted, hence 2 and not 3.
  EXPECT_EQ(importer_.Import(provider_.Url("/twice.xml"), {}), 2);
  auto rows = guide_db_.db().Query("SELECT description FROM epg_programmes WHERE channel_id='x'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["description"], "second");
}

TEST_F(EpgImporterTest, FailedOrDamagedDownloadsKeepEarlierRows) {
  const std::string guide = testing::GeneratedGuide(2, 50);
  provider_.Route("/guide.xml", GuideReply(guide));
  ASSERT_EQ(importer_.Import(provider_.Url("/guide.xml"), {}), 100);
  const auto before = guide_db_.ProgrammeRows();

  GuideLogCapture log;
  // Download failures throw, store nothing and print nothing.
  provider_.Route("/missing.xml", FakeReply::Status(404));
  // Written as try and catch because the kind and status of the error are checked too; the
  // ADD_FAILURE line is reached when nothing was thrown.
  try {
    importer_.Import(provider_.Url("/missing.xml"), {});
    ADD_FAILURE() << "a 404 must fail the import";
  } catch (const host::HttpError& error) {
    EXPECT_EQ(error.kind(), host::HttpFailure::Status);
    EXPECT_EQ(error.status(), 404);
  }
  FakeReply cut = GuideReply(guide);
  // The transfer itself breaks off here, so the import throws. The shortened guide further down
  // arrives complete as a download and is treated differently.
  cut.cut = FakeReply::Cut::Truncate;
  provider_.Route("/cut.xml", cut);
  EXPECT_THROW(importer_.Import(provider_.Url("/cut.xml"), {}), host::HttpError);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(guide_db_.ProgrammeRows(), before);

  // A whole download of a document that breaks off: the programmes before the break are stored
  // over the earlier ones, the rest stay as they were.
  const std::string last_kept = testing::GeneratedProgramme(0, 20);
  provider_.Route("/broken.xml", GuideReply(guide.substr(0, guide.find(last_kept) + last_kept.size() + 40)));
  // The cut lies 40 bytes past programme 20 of the first channel, so numbers 0 to 20 are whole,
  // which makes 21. They carry the same values as before, so the table looks unchanged.
  EXPECT_EQ(importer_.Import(provider_.Url("/broken.xml"), {}), 21);
  EXPECT_EQ(guide_db_.ProgrammeRows(), before);
  EXPECT_TRUE(std::filesystem::is_empty(spool_.Path()));
}

TEST_F(EpgImporterTest, AFileThatFailsToReadPartWayStoresNothing) {
  const std::string guide = testing::GeneratedGuide(2, 50);
  provider_.Route("/guide.xml", GuideReply(guide));
  ASSERT_EQ(importer_.Import(provider_.Url("/guide.xml"), {}), 100);
  const auto before = guide_db_.ProgrammeRows();
  // Makes the stored rows differ from the guide. Otherwise, programmes stored before the failure
  // would replace identical rows and go unnoticed.
  guide_db_.db().Execute("UPDATE epg_programmes SET title = 'Earlier' WHERE channel_id = 'ch0.test'");
  const auto edited = guide_db_.ProgrammeRows();

  // Programmes are read (on the parse thread) well past the first ones before the failure.
  const std::string head = guide.substr(0, guide.find(testing::GeneratedProgramme(1, 20)));
  FailingSource failing(head);
  EpgImporter importer(guide_db_.db(), failing);
  GuideLogCapture log;
  // The original read error reaches the caller with its type intact, although parsing runs on
  // another thread.
  EXPECT_THROW(importer.Import("file://guide", {}), std::system_error);
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(guide_db_.ProgrammeRows(), edited);
  // Guards the test itself: if the update had matched no row, the comparison above would prove
  // little.
  EXPECT_NE(edited, before);
}

TEST_F(EpgImporterTest, DocumentTypeDeclarationsNeverCauseARequest) {
  // Answers any path, so an attempt to load the declared files would succeed and show up in the
  // request count, which must stay at the one request for the guide.
  provider_.Route("/*", FakeReply::Text("<!ENTITY leaked \"fetched\">", "application/xml-dtd"));
  const std::string guide = "<?xml version=\"1.0\"?>\n<!DOCTYPE tv SYSTEM \"" + provider_.Url("/xmltv.dtd") +
                            "\" [\n  <!ENTITY % remote SYSTEM \"" + provider_.Url("/remote.dtd") +
                            "\">\n  %remote;\n  <!ENTITY external SYSTEM \"" + provider_.Url("/entity.xml") +
                            "\">\n]>\n<tv><programme channel=\"a\"><title>Kept</title></programme>"
                            "<programme channel=\"a\" start=\"20240301200000\"><title>&external;</title></programme>"
                            "<programme channel=\"a\"><title>&leaked;</title></programme></tv>";
  provider_.Route("/guide.xml", GuideReply(guide));
  EXPECT_EQ(importer_.Import(provider_.Url("/guide.xml"), {}), 1);
  EXPECT_EQ(provider_.RequestCount(), 1u);
  EXPECT_EQ(provider_.LastRequest().path, "/guide.xml");
  // The programme without times is stored with 0 for both. The two whose titles depend on external
  // entities leave no rows.
  EXPECT_EQ(guide_db_.ProgrammeRows(), std::vector<std::string>{"a|0|0|Kept||"});
}

TEST_F(EpgImporterTest, StoreRollsBackOnCancellation) {
  std::stop_source stop;
  int served = 0;
  // A sequence fills in the next programme and returns false at its end. This one would give five,
  // but asks for the stop while handing over the third, so the store is already under way and has
  // to undo what it wrote.
  EpgProgrammeSequence programmes = [&](EpgProgramme& next) {
    next = EpgProgramme{"ch", 1000 + served, 2000 + served, "T" + std::to_string(served), "", ""};
    if (++served == 3) stop.request_stop();
    return served <= 5;
  };
  EXPECT_THROW(importer_.Store(programmes, stop.get_token()), host::OperationCancelled);
  EXPECT_TRUE(guide_db_.ProgrammeRows().empty());

  const std::vector<EpgProgramme> list = {{"a", 1, 2, "One", "", ""}, {"", 1, 2, "No key", "", ""}, {"b", 0, 0, "Two", "d", "c"}};
  // The entry with an empty channel is left out of both rows and count, while a programme with
  // start and end 0 is accepted.
  EXPECT_EQ(importer_.Store(list, {}), 2);
  EXPECT_EQ(guide_db_.ProgrammeRows(), (std::vector<std::string>{"a|1|2|One||", "b|0|0|Two|d|c"}));
}

TEST_F(EpgImporterTest, LogLineHidesCredentialsOfTheAddress) {
  provider_.Route("/xmltv.php", GuideReply(GuideFixture("iptv-org-epg_guide.xml")));
  GuideLogCapture log;
  importer_.Import(provider_.Url("/xmltv.php?username=alice&password=s3cret"), {});
  // The whole query is dropped from the logged address, not just the password, while the request
  // itself still uses it.
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[epg] 7 programmes stored from http://127.0.0.1/xmltv.php"});
}

}  // namespace
}  // namespace morvanta::providers
