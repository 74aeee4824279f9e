// The protected password store: the password never in clear in the profile,
// the clear value of older profiles, values that do not open, key files that
// are refused or replaced, and key files made by saves that die or race.
#include "password_store.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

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

TEST_F(PasswordStoreTest, SmtpPasswordIsSealedBesideThePop3OneUnderTheSameKey) {
  ASSERT_TRUE(store_.Write("pop-secret"));
  ASSERT_TRUE(store_.WriteSmtp("smtp-secret"));
  EXPECT_EQ(store_.ReadSmtp(), "smtp-secret");
  EXPECT_EQ(store_.Read(), "pop-secret");
  const std::string sealed = profile_.Lookup(kMailSection, kSmtpSealedPasswdKey).value_or("");
  EXPECT_FALSE(sealed.empty());
  EXPECT_NE(sealed, Sealed()) << "a nonce of its own";
  EXPECT_EQ(ProfileBytes().find("secret"), std::string::npos) << ProfileBytes();
  EXPECT_EQ(store_.CheckKey(), "");
  // An empty password is no password: nothing sealed stays.
  ASSERT_TRUE(store_.WriteSmtp(""));
  EXPECT_FALSE(profile_.Lookup(kMailSection, kSmtpSealedPasswdKey).has_value());
  EXPECT_EQ(store_.ReadSmtp(), "");

  // A key that cannot be a key takes both with it, and says so for each.
  ASSERT_TRUE(store_.WriteSmtp("smtp-secret"));
  ASSERT_EQ(truncate(store_.keyPath().c_str(), 0), 0);
  const std::string message = store_.CheckKey();
  EXPECT_NE(message.find("The stored POP3 password was sealed under the old key and is lost"), std::string::npos)
      << message;
  EXPECT_NE(message.find("The stored SMTP password was sealed under the old key and is lost"), std::string::npos)
      << message;
  EXPECT_FALSE(profile_.Lookup(kMailSection, kSmtpSealedPasswdKey).has_value());
  EXPECT_EQ(store_.ReadSmtp(), "");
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
  EXPECT_EQ(store_.CheckKey(), "");                       // nothing to tell at start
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

// Key files that are not used: the password reads "" and nothing is sealed
// under them. At start, one that cannot be a key is replaced by a new key,
// with the password sealed under the old one reported lost; one that may be
// there on purpose or may have been read by others is reported and left
// alone, with the sealed password kept for the day it is put right.
TEST_F(PasswordStoreTest, KeyFileThatIsNotUsedIsReportedAndReplacedOnlyWhenItCannotBeAKey) {
  struct Fault {
    const char* name;
    std::function<void(const std::string& key)> apply;
    const char* why;  // in the start-up message
    bool replaced;
  };
  const Fault faults[] = {
      {"readable by the group", [](const std::string& key) { ASSERT_EQ(chmod(key.c_str(), 0640), 0); },
       "other users may read it", false},
      {"readable by others", [](const std::string& key) { ASSERT_EQ(chmod(key.c_str(), 0604), 0); },
       "other users may read it", false},
      {"owned by another user", [](const std::string& key) { ASSERT_EQ(chown(key.c_str(), 65534, 65534), 0); },
       "it belongs to another user", false},
      {"a symbolic link", [this](const std::string& key) {
         const std::string real = dir_.path() + "/real.key";
         ASSERT_EQ(rename(key.c_str(), real.c_str()), 0);
         ASSERT_EQ(symlink(real.c_str(), key.c_str()), 0);
       }, "it is a symbolic link", false},
      {"a directory", [](const std::string& key) {
         ASSERT_EQ(unlink(key.c_str()), 0);
         ASSERT_EQ(mkdir(key.c_str(), 0700), 0);
       }, "it is not a regular file", false},
      // Opening a FIFO for reading would wait for a writer; the look at start must not.
      {"a FIFO", [](const std::string& key) {
         ASSERT_EQ(unlink(key.c_str()), 0);
         ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
       }, "it is not a regular file", false},
      {"empty", [](const std::string& key) { ASSERT_EQ(truncate(key.c_str(), 0), 0); }, "it is empty", true},
      {"one byte short", [](const std::string& key) { ASSERT_EQ(truncate(key.c_str(), kPasswordKeySize - 1), 0); },
       "it holds 31 bytes, not 32", true},
      {"one byte long", [](const std::string& key) { ASSERT_EQ(truncate(key.c_str(), kPasswordKeySize + 1), 0); },
       "it holds 33 bytes, not 32", true},
      {"unreadable", [](const std::string& key) { ASSERT_EQ(chmod(key.c_str(), 0), 0); },
       "it cannot be read (Permission denied)", true},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string name = fault.name;
    if (name == "owned by another user" && geteuid() != 0) continue;  // needs root to chown
    if (name == "unreadable" && geteuid() == 0) continue;              // root reads it all the same
    pwtest::TempDir dir;
    Profile profile(dir.path() + "/Relaydesk.ini");
    PasswordStore store(profile, dir.path() + "/keys");
    ASSERT_TRUE(store.Write("secret"));
    fault.apply(store.keyPath());
    const std::string before = ReadBytes(profile.path());

    EXPECT_EQ(store.Read(), "");
    EXPECT_FALSE(store.Write("another"));
    EXPECT_EQ(ReadBytes(profile.path()), before);  // nothing sealed under a key not used

    // The next start.
    const std::string message = store.CheckKey();
    EXPECT_NE(message.find(store.keyPath()), std::string::npos) << message;
    EXPECT_NE(message.find(fault.why), std::string::npos) << message;
    EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    if (fault.replaced) {
      EXPECT_NE(message.find("replaced by a new key"), std::string::npos) << message;
      EXPECT_NE(message.find("The stored POP3 password was sealed under the old key and is lost:\r\nenter it "
                             "again in Mail > Setup."),
                std::string::npos)
          << message;
      struct stat st {};
      ASSERT_EQ(lstat(store.keyPath().c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_size, static_cast<off_t>(kPasswordKeySize));
      EXPECT_EQ(pwtest::ListDir(dir.path() + "/keys"), std::vector<std::string>{kPasswordKeyFile});
      EXPECT_FALSE(profile.Lookup(kMailSection, kPop3SealedPasswdKey).has_value());
      EXPECT_EQ(store.Read(), "");
      // The new key works, and the start after it has nothing to tell.
      ASSERT_TRUE(store.Write("another"));
      Profile again(profile.path());
      EXPECT_EQ(PasswordStore(again, dir.path() + "/keys").Read(), "another");
      EXPECT_EQ(store.CheckKey(), "");
    } else {
      EXPECT_NE(message.find("is not used"), std::string::npos) << message;
      EXPECT_EQ(message.find("replaced"), std::string::npos) << message;
      EXPECT_EQ(ReadBytes(profile.path()), before);
      EXPECT_EQ(store.Read(), "");
      EXPECT_FALSE(store.Write("another"));
      EXPECT_EQ(store.CheckKey(), message);  // told again at every start until put right
    }
  }
}

// A first save that died between making the key file and filling it used to
// leave an empty key file behind, and every later save failed: the empty
// file is replaced at start and the clear password of the older profile,
// never sealed, is still there to seal.
TEST_F(PasswordStoreTest, EmptyKeyFileOfAnInterruptedFirstSaveIsReplacedAndTheClearPasswordKept) {
  WriteBytes(profile_.path(), "[Mail Address]\nPop3 passwd=clear\n");
  ASSERT_TRUE(MakeDirectories(dir_.path() + "/data/Relaydesk"));
  WriteBytes(store_.keyPath(), "");
  ASSERT_EQ(chmod(store_.keyPath().c_str(), 0600), 0);
  EXPECT_FALSE(store_.Write("clear"));

  const std::string message = store_.CheckKey();
  EXPECT_NE(message.find("it is empty"), std::string::npos) << message;
  EXPECT_NE(message.find("replaced by a new key"), std::string::npos) << message;
  EXPECT_EQ(message.find("lost"), std::string::npos) << message;  // nothing was sealed under it
  EXPECT_EQ(store_.Read(), "clear");
  ASSERT_TRUE(store_.Write("clear"));
  EXPECT_EQ(store_.Read(), "clear");
  EXPECT_EQ(ProfileBytes().find("clear"), std::string::npos);
}

// A sealed password that no key opens is told at start too, and kept: the key
// file may come back.
TEST_F(PasswordStoreTest, SealedPasswordWithoutItsKeyIsReportedAndKept) {
  ASSERT_TRUE(store_.Write("secret"));
  const std::string key = ReadBytes(store_.keyPath());
  const std::string before = ProfileBytes();
  struct Case {
    const char* name;
    std::function<void()> apply;
    const char* told;
  } cases[] = {
      {"key file missing", [&] { ASSERT_EQ(unlink(store_.keyPath().c_str()), 0); },
       "is missing, so the stored POP3 password cannot be opened:\r\nenter it again in Mail > Setup."},
      {"another key", [&] {
         WriteBytes(store_.keyPath(), std::string(kPasswordKeySize, 'k'));
         ASSERT_EQ(chmod(store_.keyPath().c_str(), 0600), 0);
       }, "The stored POP3 password does not open with the password key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.apply();
    const std::string message = store_.CheckKey();
    EXPECT_NE(message.find(c.told), std::string::npos) << message;
    EXPECT_EQ(ProfileBytes(), before);
    // The key back in place: the password opens again, and start is quiet.
    WriteBytes(store_.keyPath(), key);
    ASSERT_EQ(chmod(store_.keyPath().c_str(), 0600), 0);
    EXPECT_EQ(store_.Read(), "secret");
    EXPECT_EQ(store_.CheckKey(), "");
  }
}

// A save killed while it writes the new key (here by the file size limit,
// whose signal ends the process part way through the write) leaves no key
// file at all, never an empty or short one; the next save makes one.
TEST_F(PasswordStoreTest, SaveKilledWhileWritingTheKeyLeavesNoPartialKeyFile) {
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_DFL);
        rlimit small{};
        getrlimit(RLIMIT_FSIZE, &small);
        small.rlim_cur = kPasswordKeySize / 2;
        setrlimit(RLIMIT_FSIZE, &small);
        store_.Write("secret");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_NE(access(store_.keyPath().c_str(), F_OK), 0);
  EXPECT_EQ(store_.CheckKey(), "");
  ASSERT_TRUE(store_.Write("secret"));
  EXPECT_EQ(store_.Read(), "secret");
}

// Relaydesk started twice at once, both saving for the first time: each save
// seals under the one key that ends up in the file, none under a key that
// another replaced.
TEST_F(PasswordStoreTest, FirstSavesAtTheSameTimeAllSealUnderTheKeyThatStays) {
  constexpr int kSavers = 8;
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> savers;
  for (int i = 0; i < kSavers; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(start[1]);
      char go;
      (void)!read(start[0], &go, 1);  // every saver starts when the pipe closes
      Profile profile(dir_.path() + "/profile" + std::to_string(i) + ".ini");
      PasswordStore store(profile, dir_.path() + "/data/Relaydesk");
      std::_Exit(store.Write("secret " + std::to_string(i)) ? 0 : 1);
    }
    savers.push_back(pid);
  }
  close(start[0]);
  close(start[1]);
  for (pid_t pid : savers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kSavers; ++i) {
    Profile profile(dir_.path() + "/profile" + std::to_string(i) + ".ini");
    EXPECT_EQ(PasswordStore(profile, dir_.path() + "/data/Relaydesk").Read(), "secret " + std::to_string(i));
  }
  EXPECT_EQ(pwtest::ListDir(dir_.path() + "/data/Relaydesk"), std::vector<std::string>{kPasswordKeyFile});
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
