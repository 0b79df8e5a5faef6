/*
 * Checks how subscription passwords are sealed under a key file and opened again. Seal turns text
 * into a prefix and a base64 block, and Open reverses that, also from another instance over the
 * same file. The first seal makes a missing key file, while one that cannot be understood is left
 * untouched and makes sealing fail. The fixture gives each test its own folder and collects log
 * lines, because a value that cannot be opened shows up as empty text plus one line.
 */
#include "security/subscription_secrets.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/log.h"
#include "security/base64.h"
#include "support/temp_folder.h"

namespace morvanta::security {
namespace {

// The installed sink points at this object, so it must not be copied or moved while in use. The
// destructor takes the sink away before the lines are gone.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    host::SetLogSinkForTests([this](std::string_view line) { lines.emplace_back(line); });
  }
  ~LogCapture() { host::SetLogSinkForTests({}); }
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type bits: a regular file's 0100600 becomes 0600.
unsigned Mode(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

constexpr char kOpenFailure[] = "[secrets] a stored subscription password could not be opened with this key file";

class SubscriptionSecretsTest : public ::testing::Test {
 protected:
  // Must come before key_file_, which is built from it. The key file itself does not exist when a
  // test starts.
  testing::TempFolder folder_;
  std::filesystem::path key_file_ = folder_ / "secret.key";
  LogCapture log_;
};

TEST_F(SubscriptionSecretsTest, SealedValuesOpenToTheirText) {
  SubscriptionSecrets secrets(key_file_);
  std::string long_text;
  for (int i = 0; i < 2000; ++i) long_text += "çğışö";  // 10 000 letters, none of them ASCII
  for (const std::string& text : {std::string(), std::string("x"), std::string("hunter2"), long_text}) {
    const auto sealed = secrets.Seal(text);
    // Empty text stays empty and gets no prefix, so an unset password still looks unset.
    EXPECT_EQ(sealed.empty(), text.empty());
    if (!text.empty()) {
      EXPECT_TRUE(sealed.starts_with("sealed.v1."));
    }
    EXPECT_EQ(secrets.Open(sealed), text);
  }
  const auto first = secrets.Seal("same");
  const auto second = secrets.Seal("same");
  EXPECT_NE(first, second);
  // Sealing what is already sealed changes nothing, so saving a value twice does not wrap it
  // twice.
  EXPECT_EQ(secrets.Seal(first), first);
  // Another instance over the same key file opens what this one sealed.
  SubscriptionSecrets again(key_file_);
  EXPECT_EQ(again.Open(second), "same");
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(SubscriptionSecretsTest, PlainAndMalformedValuesNeedNoKey) {
  SubscriptionSecrets secrets(key_file_);
  EXPECT_EQ(secrets.Open("plain password"), "plain password");
  // Without the last dot this is not the prefix, so the text counts as plain and comes back as it
  // is. The next two have the prefix but no usable block, and open to empty.
  EXPECT_EQ(secrets.Open("sealed.v1"), "sealed.v1");
  EXPECT_EQ(secrets.Open("sealed.v1.not*base64"), "");
  // 27 bytes are too few for a sealed block, which is settled before a key is needed; the 40 bytes
  // in the unreadable-key test do get as far as the key.
  EXPECT_EQ(secrets.Open("sealed.v1." + Base64::Encode(std::string(27, 'a'))), "");
  EXPECT_FALSE(std::filesystem::exists(key_file_));
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(SubscriptionSecretsTest, FirstSealCreatesAnOwnerOnlyKeyFile) {
  SubscriptionSecrets secrets(key_file_);
  secrets.Seal("pw");
  const auto text = ReadFile(key_file_);
  // 32 key bytes in base64, with no line end after them.
  EXPECT_EQ(text.size(), 44u);
  const auto key = Base64::Decode(text);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(Mode(key_file_), 0600u);
  // Nothing is left behind beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.Path()), {}), 1);
}

TEST_F(SubscriptionSecretsTest, KeyFileMadeInAMissingFolder) {
  const auto nested = folder_ / "a" / "b" / "secret.key";
  SubscriptionSecrets secrets(nested);
  EXPECT_EQ(secrets.Open(secrets.Seal("pw")), "pw");
  EXPECT_EQ(Mode(nested), 0600u);
}

TEST_F(SubscriptionSecretsTest, TamperedValueOpensToEmptyWithOneLine) {
  SubscriptionSecrets secrets(key_file_);
  auto sealed = secrets.Seal("a password of some length");
  // Character 20 of the base64 falls in byte 15, past the 12-byte nonce. The changed value still
  // decodes, so the failure has to come from opening it, not from its form.
  const std::size_t middle = std::string_view("sealed.v1.").size() + 20;
  sealed[middle] = sealed[middle] == 'A' ? 'B' : 'A';
  EXPECT_EQ(secrets.Open(sealed), "");
  EXPECT_EQ(log_.lines, std::vector<std::string>{kOpenFailure});
}

TEST_F(SubscriptionSecretsTest, ValueSealedUnderAnotherKeyOpensToEmpty) {
  testing::TempFolder other_folder;
  SubscriptionSecrets other(other_folder / "secret.key");
  const auto sealed = other.Seal("pw");
  SubscriptionSecrets secrets(key_file_);
  EXPECT_EQ(secrets.Open(sealed), "");
  EXPECT_EQ(log_.lines, std::vector<std::string>{kOpenFailure});
}

TEST_F(SubscriptionSecretsTest, PasswordThatOnlyLooksSealedIsSealedToo) {
  SubscriptionSecrets secrets(key_file_);
  // The prefix alone proves nothing: hunter2 is not padded base64, and AAAA is only 3 bytes. Left
  // unsealed, such a password would be stored in the clear and then open to empty.
  for (const std::string text : {"sealed.v1.", "sealed.v1.hunter2", "sealed.v1.AAAA"}) {
    EXPECT_FALSE(SubscriptionSecrets::IsSealed(text)) << text;
    const auto sealed = secrets.Seal(text);
    EXPECT_NE(sealed, text);
    EXPECT_TRUE(SubscriptionSecrets::IsSealed(sealed));
    EXPECT_EQ(secrets.Open(sealed), text);
  }
}

TEST_F(SubscriptionSecretsTest, UnreadableKeyFileIsLeftAloneAndTheFailureStands) {
  // Sound base64, but one byte short of a key.
  const std::string short_key = Base64::Encode(std::string(31, 'k'));
  { std::ofstream(key_file_) << short_key; }
  SubscriptionSecrets secrets(key_file_);
  EXPECT_THROW(secrets.Seal("pw"), UnreadableKeyException);
  EXPECT_THROW(secrets.Seal("other"), UnreadableKeyException);
  EXPECT_THROW(secrets.Open("sealed.v1." + Base64::Encode(std::string(40, 'x'))), UnreadableKeyException);
  try {
    secrets.Seal("pw");
  } catch (const UnreadableKeyException& e) {
    EXPECT_EQ(std::string(e.what()), "the key file at " + key_file_.string() + " could not be read");
  }
  // Four calls failed above, but the reason is logged once.
  EXPECT_EQ(log_.lines, std::vector<std::string>{
                            "[secrets] the key file is there but says nothing this build understands; it is left "
                            "where it is and this run seals nothing"});
  // Writing a new key over the file could destroy the only means of opening values sealed earlier.
  EXPECT_EQ(ReadFile(key_file_), short_key);
  // What needs no key still works.
  EXPECT_EQ(secrets.Seal(""), "");
  EXPECT_EQ(secrets.Open("plain"), "plain");
}

TEST_F(SubscriptionSecretsTest, KeyFileWithSurroundingWhiteSpaceIsRead) {
  SubscriptionSecrets first(key_file_);
  const auto sealed = first.Seal("pw");
  const auto text = ReadFile(key_file_);
  { std::ofstream(key_file_) << "  " << text << "\r\n"; }
  // Base64::Decode refuses white space, so the file's text has to be trimmed before it is decoded.
  SubscriptionSecrets second(key_file_);
  EXPECT_EQ(second.Open(sealed), "pw");
}

TEST_F(SubscriptionSecretsTest, ConcurrentFirstUsesShareOneKey) {
  SubscriptionSecrets secrets(key_file_);
  std::vector<std::string> sealed(8);
  {
    // Each thread writes only its own slot, and the threads are joined at the end of this block,
    // before anything is read. Had two of them made different keys, the reader could not open all
    // the values.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < sealed.size(); ++i) {
      threads.emplace_back([&, i] { sealed[i] = secrets.Seal("pw" + std::to_string(i)); });
    }
  }
  SubscriptionSecrets reader(key_file_);
  for (std::size_t i = 0; i < sealed.size(); ++i) EXPECT_EQ(reader.Open(sealed[i]), "pw" + std::to_string(i));
}

// The nonce (the block's first 12 bytes) of a sealed value.
std::string NonceOf(const std::string& sealed) {
  const auto block = Base64::Decode(std::string_view(sealed).substr(SubscriptionSecrets::kPrefix.size()));
  EXPECT_TRUE(block && block->size() >= 12) << sealed;
  return block ? std::string(block->begin(), block->begin() + 12) : std::string();
}

TEST_F(SubscriptionSecretsTest, EveryNonceIsNewAcrossManySealsAndAFork) {
  SubscriptionSecrets secrets(key_file_);
  SubscriptionSecrets reader(key_file_);
  std::set<std::string> nonces;
  for (int i = 0; i < 2000; ++i) {
    const std::string text = "http://provider/live/user/pass/" + std::to_string(i) + ".ts";
    const std::string sealed = secrets.Seal(text);
    // The insert reports false for a nonce seen before.
    EXPECT_TRUE(nonces.insert(NonceOf(sealed)).second) << i;
    EXPECT_EQ(reader.Open(sealed), text);
  }

  // A child made after the parent drew its nonces seals with nonces of its own.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child passes its nonce back through the pipe and leaves with _exit, so it neither runs
    // the remaining tests nor destroys the fixture's folder under the parent.
    const std::string nonce = NonceOf(secrets.Seal("child"));
    const bool sent = ::write(pipe_ends[1], nonce.data(), nonce.size()) == static_cast<ssize_t>(nonce.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipe_ends[1]);
  // The parent's write end is closed by now, so the read ends instead of waiting if the child sent
  // nothing.
  std::string from_child(12, '\0');
  EXPECT_EQ(::read(pipe_ends[0], from_child.data(), from_child.size()), 12);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Drawn after the fork: if parent and child shared copied nonce state, this one would equal the
  // child's.
  const std::string parent = NonceOf(secrets.Seal("parent"));
  EXPECT_NE(from_child, parent);
  EXPECT_FALSE(nonces.contains(from_child));
  EXPECT_FALSE(nonces.contains(parent));
}

TEST(PlainSecrets, PassesValuesThrough) {
  auto& plain = PlainSecrets::Instance();
  EXPECT_EQ(plain.Seal("pw"), "pw");
  // Even a value with the sealed prefix is handed back untouched.
  EXPECT_EQ(plain.Open("sealed.v1.xyz"), "sealed.v1.xyz");
  EXPECT_EQ(plain.Seal(""), "");
}

}  // namespace
}  // namespace morvanta::security
