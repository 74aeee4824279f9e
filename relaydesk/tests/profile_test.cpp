// The profile file: what reads back, what a write leaves in the file byte for
// byte, and what a failed write leaves behind.
#include "profile.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "peer_process.h"

namespace relaydesk {
namespace {

// A missing file gives "", the same as an empty one. Binary mode keeps CR LF as it stands, so the
// byte for byte comparisons hold.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The unnamed stream closes at the end of the statement, so the bytes are in the file before the
// next read. It rewrites an existing file in place, keeping its mode and inode; Profile's own
// writes put a new file there instead.
void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Names come in whatever order readdir gives, so callers compare a single name or just the count.
// A directory that cannot be opened gives an empty list.
std::vector<std::string> DirectoryEntries(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  return names;
}

// Follows links. If stat fails, the zeroed struct makes the result 0, which matches neither 0600
// nor 0700, so a missing file fails the check.
mode_t Mode(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// googletest builds a new fixture for each test, so no profile carries over from one test to the
// next. The file at Path() does not exist until a test or a write makes it.
class ProfileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.path() + "/Relaydesk.ini"; }
  pwtest::TempDir dir_;
};

struct ReadCase {
  const char* name;
  const char* content;
  const char* expected;  // of "Smtp Host" in "Mail Address"
};

TEST_F(ProfileTest, ReadsValuesAsTheProfileCallsDid) {
  // Lookup stops at the first section of the name, even when the key is only in a later one: with
  // Domain in the first [Mail Address] and Smtp Host in the second, the result is "". Within a
  // section the first matching key wins. One pair of matching quotes is taken off after the blanks
  // are trimmed, which is how " mail " keeps its blanks.
  const ReadCase cases[] = {
      {"plain", "[Mail Address]\nSmtp Host=mail.example.org\n", "mail.example.org"},
      {"names in any case, blanks around", "  [ mail address ]\n  SMTP HOST  =  mail.example.org  \n",
       "mail.example.org"},
      {"CR LF lines", "[Mail Address]\r\nSmtp Host=mail\r\n", "mail"},
      {"quotes keep blanks", "[Mail Address]\nSmtp Host=\" mail \"\n", " mail "},
      {"single quotes", "[Mail Address]\nSmtp Host='mail'\n", "mail"},
      {"an unpaired quote stays", "[Mail Address]\nSmtp Host=\"mail\n", "\"mail"},
      {"everything after the first =", "[Mail Address]\nSmtp Host=a=b\n", "a=b"},
      {"empty value", "[Mail Address]\nSmtp Host=\n", ""},
      {"first key of the name", "[Mail Address]\nSmtp Host=one\nSmtp Host=two\n", "one"},
      {"first section of the name", "[Mail Address]\nDomain=x\n[Mail Address]\nSmtp Host=two\n", ""},
      {"other section", "[Other]\nSmtp Host=no\n[Mail Address]\nDomain=x\n", ""},
      {"key before any section", "Smtp Host=no\n[Mail Address]\n", ""},
      {"comment", "[Mail Address]\n;Smtp Host=no\n", ""},
      {"byte order mark", "\xEF\xBB\xBF[Mail Address]\nSmtp Host=mail\n", "mail"},
      {"last line without line end", "[Mail Address]\nSmtp Host=mail", "mail"},
      {"header without ]", "[Mail Address\nSmtp Host=mail\n", "mail"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path(), c.content);
    EXPECT_EQ(Profile(Path()).GetString("Mail Address", "Smtp Host"), c.expected);
  }
}

TEST_F(ProfileTest, BadFilesReadEmptyAndNeverCrash) {
  // One object serves the whole test while the file changes beneath it, so each read has to
  // reflect what is in the file now, not what an earlier call found.
  Profile profile(Path());
  EXPECT_EQ(profile.GetString("Mail Address", "Smtp Host"), "");  // no file
  EXPECT_EQ(profile.GetInt("Settings", "PreviewPages", 0), 0);

  // The explicit length keeps the NUL bytes, which would otherwise end the string at once. It
  // stops at 17, before the last newline, so that content ends in a bare ] and the write has to
  // start a line of its own. The last entry has lines of over a million bytes on both sides of the
  // section header.
  const std::string junk[] = {
      "",
      std::string("\0\x01\x02[\xff\xfe]=\0\n\n\n=\n[\n]\n", 17),
      "this is not an INI file\nat all\n",
      std::string(1 << 20, 'x') + "\n[Mail Address]\nSmtp Host=" + std::string(1 << 20, 'y') + "\n",
  };
  for (const std::string& content : junk) {
    WriteBytes(Path(), content);
    EXPECT_EQ(profile.GetString("Mail Address", "Domain"), "");
    // A write keeps the junk and adds what it writes.
    ASSERT_TRUE(profile.WriteString("Mail Address", "Domain", "example.org"));
    EXPECT_EQ(profile.GetString("Mail Address", "Domain"), "example.org");
    // Only the front is compared, since the addition lands behind it: a new section goes at the
    // end, and in the last entry [Mail Address] is already the final section, so Domain follows
    // its Smtp Host line.
    EXPECT_EQ(ReadBytes(Path()).substr(0, content.size()), content);
  }

  // A directory where the file should be: reads empty, writes fail.
  const std::string directory = dir_.path() + "/dir.ini";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  // RemoveKey fails here because the path exists but cannot be read as a profile; for a path where
  // nothing exists it succeeds.
  Profile onDirectory(directory);
  EXPECT_EQ(onDirectory.GetString("Mail Address", "Domain"), "");
  EXPECT_FALSE(onDirectory.WriteString("Mail Address", "Domain", "x"));
  EXPECT_FALSE(onDirectory.RemoveKey("Mail Address", "Domain"));
}

TEST_F(ProfileTest, ValuesReadBackCutTo259Characters) {
  Profile profile(Path());
  // The limit counts characters, not bytes: 258 letters plus the two-byte character make 259
  // characters in 260 bytes, and only "bc" is dropped. A cut by bytes would split that character
  // and leave invalid UTF-8.
  const std::string cases[][2] = {
      {std::string(259, 'a'), std::string(259, 'a')},
      {std::string(260, 'a'), std::string(259, 'a')},
      {std::string(1000, 'a'), std::string(259, 'a')},
      // A two-byte character at the cut counts as one and is kept whole.
      {std::string(258, 'a') + "\xC3\xA9" + "bc", std::string(258, 'a') + "\xC3\xA9"},
  };
  for (const auto& [written, expected] : cases) {
    ASSERT_TRUE(profile.WriteString("Mail Address", "Smtp Host", written));
    EXPECT_EQ(profile.GetString("Mail Address", "Smtp Host"), expected);
    // Lookup returns the value uncut, so the limit belongs to GetString and not to the file. Code
    // that needs a long value whole has to use Lookup.
    EXPECT_EQ(profile.Lookup("Mail Address", "Smtp Host"), written);  // the file holds it whole
  }
}

TEST_F(ProfileTest, IntegersReadAsTheProfileCallDid) {
  // Parsing takes the leading number and ignores the rest, so "7 pages" gives 7. Text without a
  // number gives 0, as does an empty value. Numbers beyond the range of int stop at its ends
  // rather than wrapping.
  const std::pair<const char*, int> cases[] = {
      {"12", 12}, {"-3", -3}, {"+4", 4}, {"7 pages", 7}, {"abc", 0}, {"", 0}, {"99999999999", INT_MAX},
      {"-99999999999", INT_MIN},
  };
  Profile profile(Path());
  // The default is for a missing key only. No expected value below is 42, so a present but
  // unusable value that fell back to the default would show up.
  EXPECT_EQ(profile.GetInt("Settings", "PreviewPages", 42), 42);  // missing
  for (const auto& [text, expected] : cases) {
    ASSERT_TRUE(profile.WriteString("Settings", "PreviewPages", text));
    EXPECT_EQ(profile.GetInt("Settings", "PreviewPages", 42), expected) << text;
  }
}

// A whole file before and after one WriteString; the section is "Mail Address" in every case.
struct WriteCase {
  const char* name;
  const char* before;
  const char* key;
  const char* value;
  const char* after;
};

TEST_F(ProfileTest, WritesChangeOnlyTheirOwnLine) {
  // An existing key has its whole line rewritten: "SMTP HOST = old " becomes "Smtp Host=new",
  // losing the blanks round the =, while the header keeps its own case. A new section is set off
  // by a blank line, and a last line without a line end gets one first; an empty file gets
  // neither. New lines take the line ending the file already uses.
  const WriteCase cases[] = {
      {"new file", "", "Smtp Host", "mail", "[Mail Address]\nSmtp Host=mail\n"},
      {"new section after the others", "; mine\n[Other]\nx=1", "Smtp Host", "mail",
       "; mine\n[Other]\nx=1\n\n[Mail Address]\nSmtp Host=mail\n"},
      {"existing key in place, its case as written now",
       "[mail address]\nDomain=a\nSMTP HOST = old \n; note\nPop3 id=b\n[Other]\nSmtp Host=keep\n", "Smtp Host",
       "new", "[mail address]\nDomain=a\nSmtp Host=new\n; note\nPop3 id=b\n[Other]\nSmtp Host=keep\n"},
      {"new key after the section's last line, before its blank lines",
       "[Mail Address]\nDomain=a\n\n\n[Other]\nx=1\n", "Smtp Host", "mail",
       "[Mail Address]\nDomain=a\nSmtp Host=mail\n\n\n[Other]\nx=1\n"},
      {"new key at the end without a line end", "[Mail Address]\nDomain=a", "Smtp Host", "mail",
       "[Mail Address]\nDomain=a\nSmtp Host=mail\n"},
      {"CR LF file stays CR LF", "[Mail Address]\r\nDomain=a\r\n", "Smtp Host", "mail",
       "[Mail Address]\r\nDomain=a\r\nSmtp Host=mail\r\n"},
      {"blanks at the ends are quoted", "", "Smtp Host", " mail ", "[Mail Address]\nSmtp Host=\" mail \"\n"},
      {"a quoted value is quoted again", "", "Smtp Host", "'mail'", "[Mail Address]\nSmtp Host=\"'mail'\"\n"},
      {"empty value", "[Mail Address]\nSmtp Host=old\n", "Smtp Host", "", "[Mail Address]\nSmtp Host=\n"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(Path(), c.before);
    ASSERT_TRUE(Profile(Path()).WriteString("Mail Address", c.key, c.value));
    EXPECT_EQ(ReadBytes(Path()), c.after);
  }
}

TEST_F(ProfileTest, AwkwardValuesReadBackExactly) {
  // Reading trims blanks and takes off one pair of quotes, so a value that has either at its ends
  // must be stored inside an extra pair. The 259 blanks take 261 characters in the file with their
  // quotes and still read back whole, so the length limit applies to the value without them.
  const std::string values[] = {" lead", "trail ", "\t", "\"quoted\"", "'x'", "\"", "\"\"", "a = b", "[x]", ";x",
                                "caf\xC3\xA9", "=", std::string(259, ' ')};
  Profile profile(Path());
  for (const std::string& value : values) {
    ASSERT_TRUE(profile.WriteString("Mail Address", "Domain", value)) << value;
    EXPECT_EQ(profile.GetString("Mail Address", "Domain"), value);
  }
}

TEST_F(ProfileTest, WritesThatWouldChangeOtherLinesAreRefused) {
  const std::string before = "[Mail Address]\nDomain=a\n";
  WriteBytes(Path(), before);
  Profile profile(Path());
  // Each entry would be read back as something else. The first value would add a second header and
  // a password line; "Dom=ain" would become key "Dom" with value "ain=a"; "[Domain" would start a
  // section, as a header needs no closing bracket; ";Domain" would be a comment. The NUL value
  // needs its explicit length, or it would be just "a".
  struct {
    std::string section, key, value;
  } cases[] = {
      {"Mail Address", "Domain", "a\n[Mail Address]\nPop3 passwd=x"},
      {"Mail Address", "Domain", "a\rb"},
      {"Mail Address", "Domain", std::string("a\0b", 3)},
      {"Mail Address", "Dom=ain", "a"},
      {"Mail Address", "", "a"},
      {"Mail Address", "[Domain", "a"},
      {"Mail Address", ";Domain", "a"},
      {"Mail] Address", "Domain", "a"},
      {"Mail\nAddress", "Domain", "a"},
      {"", "Domain", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(profile.WriteString(c.section, c.key, c.value)) << c.section << "/" << c.key;
  }
  // Checked once after all the refusals: a refused write must not even normalise the file.
  EXPECT_EQ(ReadBytes(Path()), before);
}

TEST_F(ProfileTest, WriteReplacesTheFileWithMode0600AndCreatesItsDirectories) {
  // Neither config nor config/Relaydesk exists yet, so the write has to make both levels.
  const std::string path = dir_.path() + "/config/Relaydesk/Relaydesk.ini";
  ASSERT_TRUE(Profile(path).WriteString("Mail Address", "Domain", "a"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir_.path() + "/config/Relaydesk"), 0700u);

  // An existing file open for reading keeps its old bytes: the new file
  // replaced it by rename, not by rewriting it in place.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  // Opened before the second write but read after it. The open descriptor stays with the old
  // inode, so it shows the old bytes only if the path was given a new file.
  std::ifstream held(path, std::ios::binary);
  ASSERT_TRUE(Profile(path).WriteString("Mail Address", "Domain", "b"));
  std::ostringstream old;
  old << held.rdbuf();
  EXPECT_EQ(old.str(), "[Mail Address]\nDomain=a\n");
  EXPECT_EQ(ReadBytes(path), "[Mail Address]\nDomain=b\n");
  // The 0644 set above is not carried over: every replacement starts at 0600, because the profile
  // can hold a password.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(DirectoryEntries(dir_.path() + "/config/Relaydesk"), std::vector<std::string>{"Relaydesk.ini"});
}

// A profile kept elsewhere behind symbolic links, as dotfile managers keep it:
// the write lands in the file at the end of the links, which stay links.
TEST_F(ProfileTest, WriteThroughSymbolicLinksReplacesTheFileTheyLeadTo) {
  // One symbolic link to create before the write.
  struct Link {
    std::string at;    // under the test directory
    std::string text;  // what it holds; "{}" stands for the test directory
  };
  struct Case {
    const char* name;
    std::vector<Link> links;  // the first is the profile path
    std::string target;       // under the test directory
    bool targetExists;
    // Compared as a whole list, order included, so a leftover temporary file fails the case.
    std::vector<std::string> besideTarget;  // its directory's entries afterwards
  };
  // A relative link is resolved from the directory that holds it, not from the working directory.
  // In the chain, home/Relaydesk.ini leads to ../dotfiles/step, seen from home, and step leads to
  // relaydesk.ini, seen from dotfiles, which ends at dotfiles/relaydesk.ini.
  const Case cases[] = {
      {"one absolute link",
       {{"home/Relaydesk.ini", "{}/dotfiles/relaydesk.ini"}},
       "dotfiles/relaydesk.ini",
       true,
       {"relaydesk.ini"}},
      {"a chain of relative links",
       {{"home/Relaydesk.ini", "../dotfiles/step"}, {"dotfiles/step", "relaydesk.ini"}},
       "dotfiles/relaydesk.ini",
       true,
       {"relaydesk.ini", "step"}},
      {"a dangling link into a directory yet to be made",
       {{"home/Relaydesk.ini", "{}/dotfiles/new/relaydesk.ini"}},
       "dotfiles/new/relaydesk.ini",
       false,
       {"relaydesk.ini"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pwtest::TempDir dir;
    const std::string root = dir.path() + "/";
    ASSERT_EQ(mkdir((root + "home").c_str(), 0700), 0);
    // Made for every case, but dotfiles/new is not: in the dangling case the write itself has to
    // make that directory.
    ASSERT_EQ(mkdir((root + "dotfiles").c_str(), 0700), 0);
    const std::string target = root + c.target;
    if (c.targetExists) {
      WriteBytes(target, "[Mail Address]\nPop3 passwd=clear-secret\nDomain=old\n");
      ASSERT_EQ(chmod(target.c_str(), 0644), 0);
    }
    for (const Link& link : c.links) {
      std::string text = link.text;
      // rfind with position 0 tests for a prefix only; the two characters of "{}" are then
      // replaced by the test directory, which makes the link absolute.
      if (text.rfind("{}", 0) == 0) text = dir.path() + text.substr(2);
      ASSERT_EQ(symlink(text.c_str(), (root + link.at).c_str()), 0);
    }

    Profile profile(root + c.links.front().at);
    ASSERT_TRUE(profile.WriteString("Mail Address", "Domain", "new"));
    // Where the target did not exist there is no such key, and RemoveKey still succeeds, so both
    // kinds of case end with the same content.
    ASSERT_TRUE(profile.RemoveKey("Mail Address", "Pop3 passwd"));

    for (const Link& link : c.links) {
      // lstat looks at the link itself. stat would follow it and report a regular file even with
      // the link intact.
      struct stat st {};
      ASSERT_EQ(lstat((root + link.at).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.at;
    }
    EXPECT_EQ(ReadBytes(target), "[Mail Address]\nDomain=new\n");
    EXPECT_EQ(ReadBytes(target).find("clear-secret"), std::string::npos);
    EXPECT_EQ(Mode(target), 0600u);
    EXPECT_EQ(profile.GetString("Mail Address", "Domain"), "new");
    // No temporary file beside the links or the file.
    EXPECT_EQ(pwtest::ListDir(root + "home"), std::vector<std::string>{"Relaydesk.ini"});
    EXPECT_EQ(pwtest::ListDir(target.substr(0, target.rfind('/'))), c.besideTarget);
  }

  // Links in a loop lead nowhere: the write fails and the links stay.
  const std::string path = Path();
  // Relaydesk.ini leads to loop and loop back to Relaydesk.ini, so following them never reaches a
  // file. The count of two below is these links alone, with no temporary file.
  ASSERT_EQ(symlink("loop", path.c_str()), 0);
  ASSERT_EQ(symlink("Relaydesk.ini", (dir_.path() + "/loop").c_str()), 0);
  EXPECT_FALSE(Profile(path).WriteString("Mail Address", "Domain", "a"));
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(DirectoryEntries(dir_.path()).size(), 2u);
}

TEST_F(ProfileTest, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  const std::string before = "[Mail Address]\nDomain=" + std::string(100, 'd') + "\n[Other]\nx=1\n";
  WriteBytes(Path(), before);
  Profile profile(Path());

  // The file size limit stops the temporary file part way (as a full disk
  // would), for root too.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default this signal ends the process. Ignored, it lets the write past the limit return an
  // error, which is the path under test.
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered. The hard limit stays as it was, so an ordinary user may raise
  // the soft one again afterwards.
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The 10000 byte value cannot fit under the 4096 byte limit, so writing the new content has to
  // fail before it is complete.
  const bool written = profile.WriteString("Mail Address", "Domain", std::string(10000, 'n'));
  // The limit and the handler apply to the whole test process, so both are put back before the
  // checks, whatever the write returned.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(written);
  EXPECT_EQ(ReadBytes(Path()), before);
  EXPECT_EQ(DirectoryEntries(dir_.path()), std::vector<std::string>{"Relaydesk.ini"});

  // A directory that cannot be made (a file stands in its way).
  WriteBytes(dir_.path() + "/file", "x");
  EXPECT_FALSE(Profile(dir_.path() + "/file/Relaydesk.ini").WriteString("Mail Address", "Domain", "a"));
}

TEST_F(ProfileTest, RemoveKeyTakesEveryLineOfTheKeyAndNothingElse) {
  // Removal goes further than reading: it takes both spellings in the first section and the key in
  // the second [Mail Address], which GetString would never reach. Stopping at the first match
  // would leave an old password in the file. Emptied sections keep their headers.
  WriteBytes(Path(),
             "[Mail Address]\nPop3 passwd=a\nDomain=d\npop3 PASSWD=b\n[Other]\nPop3 passwd=keep\n"
             "[Mail Address]\nPop3 passwd=c\n");
  Profile profile(Path());
  ASSERT_TRUE(profile.RemoveKey("Mail Address", "Pop3 passwd"));
  EXPECT_EQ(ReadBytes(Path()), "[Mail Address]\nDomain=d\n[Other]\nPop3 passwd=keep\n[Mail Address]\n");

  // Nothing to remove: the file is not touched, and a missing file is not made.
  struct stat before {};
  stat(Path().c_str(), &before);
  ASSERT_TRUE(profile.RemoveKey("Mail Address", "Pop3 passwd"));
  struct stat after {};
  stat(Path().c_str(), &after);
  // A rewrite goes through a new file renamed into place, which would have another inode; the same
  // number shows that no write took place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(Profile(dir_.path() + "/none.ini").RemoveKey("Mail Address", "Pop3 passwd"));
  EXPECT_NE(access((dir_.path() + "/none.ini").c_str(), F_OK), 0);
}

// Sets or clears environment variables for one scope.
class Environment {
 public:
  // A null value clears the variable. The old value is copied before the change, since setenv may
  // invalidate the pointer that getenv returned.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~Environment() {
    // Undone in reverse, so if a name was set twice, the value saved first, the one from before
    // this object, is restored last.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->had) {
        setenv(it->name.c_str(), it->value.c_str(), 1);
      } else {
        unsetenv(it->name.c_str());
      }
    }
  }

 private:
  struct Saved {
    std::string name;
    // Tells a variable that was unset from one that was set to the empty string; value is "" for
    // both.
    bool had;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(DefaultPlaces, FollowTheEnvironment) {
  // In the inputs, nullptr leaves the variable unset and "" sets it to nothing; the two must give
  // the same profile path.
  struct Case {
    const char* profile;
    const char* configHome;
    const char* dataHome;
    const char* expectedProfile;
    const char* expectedData;
  } cases[] = {
      {"/p/my.ini", "/c", "/d", "/p/my.ini", "/d"},
      {nullptr, "/c", "/d", "/c/Relaydesk/Relaydesk.ini", "/d"},
      {"", "/c", "/d", "/c/Relaydesk/Relaydesk.ini", "/d"},
      {nullptr, nullptr, nullptr, "/h/.config/Relaydesk/Relaydesk.ini", "/h/.local/share"},
      // The XDG rules ignore relative paths.
      {nullptr, "rel", "rel", "/h/.config/Relaydesk/Relaydesk.ini", "/h/.local/share"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so each case's variables are restored before the next case begins.
    Environment env;
    // Fixed so that the fallback paths are known: without a usable XDG_CONFIG_HOME the profile is
    // under /h/.config, and without a usable XDG_DATA_HOME the data is under /h/.local/share.
    env.Set("HOME", "/h");
    env.Set("RELAYDESK_PROFILE", c.profile);
    env.Set("XDG_CONFIG_HOME", c.configHome);
    env.Set("XDG_DATA_HOME", c.dataHome);
    // A non-empty RELAYDESK_PROFILE is taken as the whole path and wins over the config directory;
    // it has no effect on DataHome.
    EXPECT_EQ(DefaultProfilePath(), c.expectedProfile);
    EXPECT_EQ(DataHome(), c.expectedData);
  }
}

}  // namespace
}  // namespace relaydesk
