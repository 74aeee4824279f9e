// The protected password store: the password never in clear in the profile,
// the clear value of older profiles, values that do not open, and key files
// that are refused.
#include "password_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "peer_process.h"
#include "profile.h"
#include "settings.h"

namespace relaydesk {
namespace {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class PasswordStoreTest : public ::testing::Test {
 protected:
  PasswordStoreTest() : profile_(dir_.path() + "/Relaydesk.ini"), store_(profile_, dir_.path() + "/data/Relaydesk") {}

  std::string Sealed() const { return profile_.Lookup(kMailSection, kPop3SealedPasswdKey).value_or(""); }
  std::string ProfileBytes() const { return ReadBytes(profile_.path()); }

  pwtest::TempDir dir_;
  Profile profile_;
  PasswordStore store_;
};

TEST_F(PasswordStoreTest, StoredPasswordReadsBackAndIsNeverInClear) {
  WriteBytes(profile_.path(), "[Mail Address]\nPop3 id=alice\nPop3 passwd=old-secret\n");
  ASSERT_TRUE(store_.Write("new-secret"));

  EXPECT_EQ(store_.Read(), "new-secret");
  EXPECT_FALSE(profile_.Lookup(kMailSection, kPop3PasswdKey).has_value());
  EXPECT_EQ(ProfileBytes().find("secret"), std::string::npos);
  EXPECT_EQ(profile_.GetString(kMailSection, kPop3IdKey), "alice");

  // Another store on the same files (the next run) opens it too.
  Profile again(profile_.path());
  EXPECT_EQ(PasswordStore(again, dir_.path() + "/data/Relaydesk").Read(), "new-secret");

  // A fresh nonce each time: the same password seals differently.
  const std::string first = Sealed();
  ASSERT_TRUE(store_.Write("new-secret"));
  EXPECT_NE(Sealed(), first);
  EXPECT_EQ(store_.Read(), "new-secret");
}

TEST_F(PasswordStoreTest, PasswordsOfAnyLengthAndContent) {
  const std::string cases[][2] = {
      {"", ""},
      {" blanks and = and ; and \"quotes\" ", " blanks and = and ; and \"quotes\" "},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"line\r\nbreak", "line\r\nbreak"},
      // The sealed value of a long password is longer than a profile value can
      // read back, yet it opens; the password reads cut like every setting.
      {std::string(300, 'p'), std::string(259, 'p')},
  };
  for (const auto& [password, expected] : cases) {
    ASSERT_TRUE(store_.Write(password));
    EXPECT_EQ(store_.Read(), expected);
  }
}

TEST_F(PasswordStoreTest, ClearValueIsUsedUnchangedWhileNoSealedValueExists) {
  WriteBytes(profile_.path(), "[Mail Address]\nPop3 passwd=\" clear one \"\n");
  EXPECT_EQ(store_.Read(), " clear one ");
  EXPECT_FALSE(std::ifstream(store_.keyPath()).good());  // reading makes no key

  WriteBytes(profile_.path(), "[Mail Address]\nPop3 passwd=" + std::string(300, 'c') + "\n");
  EXPECT_EQ(store_.Read(), std::string(259, 'c'));

  WriteBytes(profile_.path(), "[Other]\nx=1\n");
  EXPECT_EQ(store_.Read(), "");
}

TEST_F(PasswordStoreTest, SealedValueThatDoesNotOpenReadsEmptyNeverTheClearOne) {
  ASSERT_TRUE(store_.Write("secret"));
  const std::string sealed = Sealed();
  std::string flipped = sealed;
  flipped[sealed.size() / 2] = flipped[sealed.size() / 2] == 'A' ? 'B' : 'A';

  const std::pair<const char*, std::string> cases[] = {
      {"altered", flipped},
      {"cut short", sealed.substr(0, 20)},
      {"not base64", "!!!not base64!!!"},
      {"base64 with junk after it", sealed + "*"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(profile_.WriteString(kMailSection, kPop3SealedPasswdKey, value));
    ASSERT_TRUE(profile_.WriteString(kMailSection, kPop3PasswdKey, "clear"));
    EXPECT_EQ(store_.Read(), "");
  }

  // Sealed under another key: a store with its own key directory.
  ASSERT_TRUE(profile_.WriteString(kMailSection, kPop3SealedPasswdKey, sealed));
  EXPECT_EQ(store_.Read(), "secret");
  EXPECT_EQ(PasswordStore(profile_, dir_.path() + "/other").Read(), "");  // no key there
  Profile otherProfile(dir_.path() + "/other.ini");
  PasswordStore other(otherProfile, dir_.path() + "/other");
  ASSERT_TRUE(other.Write("x"));
  EXPECT_EQ(PasswordStore(profile_, dir_.path() + "/other").Read(), "");
}

TEST_F(PasswordStoreTest, KeyFileIsMadeForTheUserAlone) {
  ASSERT_TRUE(store_.Write("secret"));
  struct stat st {};
  ASSERT_EQ(stat(store_.keyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kPasswordKeySize));
  EXPECT_EQ(st.st_uid, geteuid());
  ASSERT_EQ(stat((dir_.path() + "/data/Relaydesk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(ProfileBytes().find(ReadBytes(store_.keyPath())), std::string::npos);
}

TEST_F(PasswordStoreTest, KeyFileWithWrongPermissionsOwnerOrSizeIsRefused) {
  struct Fault {
    const char* name;
    std::function<void(const std::string& key)> apply;
  };
  const Fault faults[] = {
      {"readable by the group", [](const std::string& key) { ASSERT_EQ(chmod(key.c_str(), 0640), 0); }},
      {"readable by others", [](const std::string& key) { ASSERT_EQ(chmod(key.c_str(), 0604), 0); }},
      {"owned by another user", [](const std::string& key) { ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0); }},
      {"one byte short", [](const std::string& key) { ASSERT_EQ(truncate(key.c_str(), kPasswordKeySize - 1), 0); }},
      {"one byte long", [](const std::string& key) { ASSERT_EQ(truncate(key.c_str(), kPasswordKeySize + 1), 0); }},
      {"a symbolic link", [this](const std::string& key) {
         const std::string real = dir_.path() + "/real.key";
         ASSERT_EQ(rename(key.c_str(), real.c_str()), 0);
         ASSERT_EQ(symlink(real.c_str(), key.c_str()), 0);
       }},
      {"a directory", [](const std::string& key) {
         ASSERT_EQ(unlink(key.c_str()), 0);
         ASSERT_EQ(mkdir(key.c_str(), 0700), 0);
       }},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    if (std::string(fault.name) == "owned by another user" && geteuid() != 0) continue;  // needs root to chown
    pwtest::TempDir dir;
    Profile profile(dir.path() + "/Relaydesk.ini");
    PasswordStore store(profile, dir.path() + "/keys");
    ASSERT_TRUE(store.Write("secret"));
    fault.apply(store.keyPath());
    const std::string before = ReadBytes(profile.path());

    EXPECT_EQ(store.Read(), "");
    EXPECT_FALSE(store.Write("another"));
    EXPECT_EQ(ReadBytes(profile.path()), before);  // nothing sealed under a refused key
  }
}

TEST_F(PasswordStoreTest, FailedWriteKeepsTheClearValue) {
  // The profile cannot be replaced: its directory is in the way of a file.
  WriteBytes(dir_.path() + "/file", "x");
  Profile blocked(dir_.path() + "/file/Relaydesk.ini");
  PasswordStore store(blocked, dir_.path() + "/keys");
  EXPECT_FALSE(store.Write("secret"));

  // The key is refused after the clear value was read: it stays in place.
  WriteBytes(profile_.path(), "[Mail Address]\nPop3 passwd=clear\n");
  ASSERT_TRUE(MakeDirectories(dir_.path() + "/data/Relaydesk"));
  WriteBytes(store_.keyPath(), "short");
  ASSERT_EQ(chmod(store_.keyPath().c_str(), 0600), 0);
  EXPECT_FALSE(store_.Write("secret"));
  EXPECT_EQ(store_.Read(), "clear");
  EXPECT_EQ(ProfileBytes(), "[Mail Address]\nPop3 passwd=clear\n");
}

}  // namespace
}  // namespace relaydesk
