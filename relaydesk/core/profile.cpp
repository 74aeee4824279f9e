/*
 * Reads and edits an INI file as a list of lines, each holding its text and its own line end, so
 * that joining the list again reproduces every untouched line byte for byte. A lookup reads the
 * file afresh, splits it, finds the section and parses its lines; a write edits the same kind of
 * list and hands the joined text to Replace, which swaps in a new file by rename. The lines are
 * views into the content read and the strings a writer builds, so those must stay alive and
 * unchanged until Join has copied them.
 */
#include "profile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

namespace relaydesk {
namespace {

constexpr std::string_view kBlanks = " \t";
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Space and tab alone count as blanks. The result points into the argument's bytes, and text made
// only of blanks gives an empty view.
std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Folds ASCII letters without regard to the locale; all other bytes, those of UTF-8 sequences
// included, must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsQuote(char c) { return c == '"' || c == '\''; }

bool QuotedPair(std::string_view value) {
  return value.size() >= 2 && IsQuote(value.front()) && value.front() == value.back();
}

std::string_view Unquote(std::string_view value) {
  return QuotedPair(value) ? value.substr(1, value.size() - 2) : value;
}

// The inverse of Trim and Unquote on the reading side. A value 'x' that carries its own quotes is
// stored as "'x'", and Unquote takes off just the outer pair; without that pair the value's own
// quotes would be lost, as would blanks at its ends.
std::string EncodeValue(std::string_view value) {
  const bool blankEnd = !value.empty() && (kBlanks.find(value.front()) != std::string_view::npos ||
                                           kBlanks.find(value.back()) != std::string_view::npos);
  if (blankEnd || QuotedPair(value)) return "\"" + std::string(value) + "\"";
  return std::string(value);
}

// One line of the file, with its line end (none on a last line without one).
struct Line {
  std::string_view text;  // without the line end
  std::string_view end;
};

std::vector<Line> SplitLines(std::string_view content) {
  std::vector<Line> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    const std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back({content.substr(pos), {}});
      break;
    }
    std::size_t textEnd = nl;
    // A CR right before the LF belongs to the line end: "a\r\n" gives text "a" and end "\r\n". The
    // test against pos keeps an empty line from looking at the byte before it, which does not
    // exist at the start of the content.
    if (textEnd > pos && content[textEnd - 1] == '\r') --textEnd;
    lines.push_back({content.substr(pos, textEnd - pos), content.substr(textEnd, nl + 1 - textEnd)});
    pos = nl + 1;
  }
  return lines;
}

// kOther covers blank lines, comments and text without '='; lookups pass over them and writers
// copy them back.
enum class Kind { kOther, kSection, kKey };

struct Parsed {
  Kind kind = Kind::kOther;
  std::string_view name;   // section or key
  std::string_view value;  // trimmed, still quoted
};

Parsed Parse(std::string_view text) {
  // A byte order mark left before the first header would hide its '[' and the section would not be
  // found. Only this local view is shortened; the line itself keeps the mark.
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  text = Trim(text);
  if (text.empty() || text.front() == ';') return {};
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    // Text after the bracket is ignored, so "[Mail] x" names "Mail". Without a closing bracket the
    // count is npos and the name runs to the end of the line.
    return {Kind::kSection, Trim(text.substr(1, close == std::string_view::npos ? close : close - 1)), {}};
  }
  // The first '=' divides the line, so "a=b=c" is key "a" with value "b=c", and a value may end in
  // the '=' padding of base64.
  const std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return {};
  return {Kind::kKey, Trim(text.substr(0, eq)), Trim(text.substr(eq + 1))};
}

bool IsSection(const Line& line, std::string_view section) {
  const Parsed p = Parse(line.text);
  return p.kind == Kind::kSection && SameName(p.name, section);
}

bool IsKey(const Line& line, std::string_view key) {
  const Parsed p = Parse(line.text);
  return p.kind == Kind::kKey && SameName(p.name, key);
}

// The lines [begin, end) of the first section of the name, its header
// included; begin == lines.size() when there is none.
std::pair<std::size_t, std::size_t> FindSection(const std::vector<Line>& lines, std::string_view section) {
  std::size_t begin = 0;
  while (begin < lines.size() && !IsSection(lines[begin], section)) ++begin;
  // Steps over the header, which would otherwise stop the next loop at once. With no such section,
  // end equals begin, and callers looping from begin + 1 to end do nothing.
  std::size_t end = begin + (begin < lines.size() ? 1 : 0);
  while (end < lines.size() && Parse(lines[end].text).kind != Kind::kSection) ++end;
  return {begin, end};
}

// The explicit length 3 puts the NUL in the set; a plain literal would end before it.
bool HasBreak(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

bool ValidNames(std::string_view section, std::string_view key) {
  // The emptiness tests come first because front() needs a character. A key that begins with '['
  // or ';' is refused since Parse would take the written entry for a header or a comment and never
  // find it again.
  return !Trim(section).empty() && !Trim(key).empty() && !HasBreak(section) && !HasBreak(key) &&
         section.find(']') == section.npos && key.find('=') == key.npos && Trim(key).front() != '[' &&
         Trim(key).front() != ';';
}

// The file's line end: that of its first line, else LF.
std::string_view LineEnd(const std::vector<Line>& lines) {
  return !lines.empty() && !lines.front().end.empty() ? lines.front().end : std::string_view("\n");
}

std::string Join(const std::vector<Line>& lines) {
  std::string out;
  for (const Line& line : lines) {
    out.append(line.text);
    out.append(line.end);
  }
  return out;
}

// Reads the whole file. nullopt when it exists and cannot be read; "" when it
// does not exist.
std::optional<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist counts as empty. Any other failure, such as a refused
    // permission, must stay distinct, or a writer would replace a full profile with a nearly empty
    // one.
    if (errno == ENOENT) return std::string();
    return std::nullopt;
  }
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

bool WriteAll(int fd, std::string_view data) {
  // write may accept only part of the data, so the rest is sent again from where it stopped.
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string ParentDirectory(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

// An XDG base directory variable: used when it holds an absolute path.
std::string XdgDirectory(const char* variable, const char* underHome) {
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  return HomeDirectory() + underHome;
}

// Linux's own bound on the links in one path.
constexpr int kMaxLinks = 40;

// The text of a symbolic link; nullopt when it cannot be read.
std::optional<std::string> ReadLink(const std::string& path) {
  for (std::size_t size = 256;; size *= 2) {
    std::string target(size, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without saying so, so a result that fills the buffer may be
    // incomplete: a target of exactly 256 bytes is read again with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
  }
}

// Follows the symbolic links from path to the name at the end of the chain,
// which need not exist: a dangling link names the file to create. A relative
// link is read from the directory that holds it. nullopt for a link that
// cannot be read or a chain longer than the kernel would follow.
std::optional<std::string> ResolveLinks(std::string path) {
  // Forty links can be followed, and the forty-first pass looks at where the last one led. A loop
  // such as a to b to a uses up every pass and ends in nullopt.
  for (int links = 0; links <= kMaxLinks; ++links) {
    struct stat st {};
    // lstat looks at the link itself and not at its target. Its failure, as for a missing name,
    // also ends the walk and yields the path reached so far.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    const std::optional<std::string> target = ReadLink(path);
    if (!target || target->empty()) return std::nullopt;
    path = target->front() == '/' ? *target : ParentDirectory(path) + "/" + *target;
  }
  return std::nullopt;
}

}  // namespace

// A UTF-8 lead byte and its continuation bytes count as one character.
std::string CutProfileValue(std::string_view value) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(value[i]) & 0xC0) == 0x80;
    // The cut falls at the start of character 260, so the continuation bytes of character 259 are
    // still kept.
    if (!continuation && ++characters > kProfileValueMax) return std::string(value.substr(0, i));
  }
  return std::string(value);
}

Profile::Profile(std::string path) : path_(std::move(path)) {}

std::optional<std::string> Profile::Lookup(std::string_view section, std::string_view key) const {
  // An unreadable file looks like an empty one here; writers go through ReadForUpdate, which tells
  // the two apart.
  const std::string content = ReadFile(path_).value_or(std::string());
  const std::vector<Line> lines = SplitLines(content);
  const auto [begin, end] = FindSection(lines, section);
  for (std::size_t i = begin + 1; i < end; ++i) {
    const Parsed p = Parse(lines[i].text);
    if (p.kind == Kind::kKey && SameName(p.name, key)) return std::string(Unquote(p.value));
  }
  return std::nullopt;
}

std::string Profile::GetString(std::string_view section, std::string_view key) const {
  return CutProfileValue(Lookup(section, key).value_or(std::string()));
}

int Profile::GetInt(std::string_view section, std::string_view key, int fallback) const {
  const std::optional<std::string> value = Lookup(section, key);
  if (!value) return fallback;
  std::string_view digits = *value;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  long long number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') break;
    number = number * 10 + (c - '0');
    // Stops before long digit strings can overflow long long. INT_MAX + 1 itself is let through,
    // so "-2147483648" gives exactly INT_MIN while "2147483648" is brought down to INT_MAX below.
    if (number > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) number = -number;
  if (number > INT_MAX) return INT_MAX;
  if (number < INT_MIN) return INT_MIN;
  return static_cast<int>(number);
}

std::optional<std::string> Profile::ReadForUpdate() const { return ReadFile(path_); }

bool Profile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  if (!ValidNames(section, key) || HasBreak(value)) return false;
  const std::optional<std::string> content = ReadForUpdate();
  if (!content) return false;
  std::vector<Line> lines = SplitLines(*content);
  const std::string_view eol = LineEnd(lines);
  const std::string entry = std::string(key) + "=" + EncodeValue(value);
  const std::string header = "[" + std::string(section) + "]";

  const auto [begin, end] = FindSection(lines, section);
  if (begin == lines.size()) {
    if (!lines.empty()) {
      // Without a line end here, the added text would run on from the file's last line.
      if (lines.back().end.empty()) lines.back().end = eol;
      lines.push_back({{}, eol});
    }
    lines.push_back({header, eol});
    lines.push_back({entry, eol});
    return Replace(Join(lines));
  }
  for (std::size_t i = begin + 1; i < end; ++i) {
    if (IsKey(lines[i], key)) {
      // Only the text changes: the line keeps its place and its own line end, and the key takes
      // the caller's spelling.
      lines[i].text = entry;
      return Replace(Join(lines));
    }
  }
  // A new key goes after the section's last line that is not blank.
  std::size_t at = end;
  while (at > begin + 1 && Trim(lines[at - 1].text).empty()) --at;
  // at - 1 is the header at the lowest. For the lines [A], x=1, blank, [B], end is 3 and at drops
  // to 2, so the entry lands right after x=1 and the blank line still separates the sections.
  if (lines[at - 1].end.empty()) lines[at - 1].end = eol;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), Line{entry, eol});
  return Replace(Join(lines));
}

bool Profile::RemoveKey(std::string_view section, std::string_view key) {
  if (!ValidNames(section, key)) return false;
  const std::optional<std::string> content = ReadForUpdate();
  if (!content) return false;
  std::vector<Line> lines = SplitLines(*content);
  std::vector<Line> kept;
  bool inSection = false;
  bool removed = false;
  for (const Line& line : lines) {
    const Parsed p = Parse(line.text);
    // Each header switches the state on or off, so repeated sections of the name are searched too,
    // unlike in Lookup. No duplicate further down can then come to light as the key's value.
    if (p.kind == Kind::kSection) inSection = SameName(p.name, section);
    if (inSection && p.kind == Kind::kKey && SameName(p.name, key)) {
      removed = true;
      continue;
    }
    kept.push_back(line);
  }
  return !removed || Replace(Join(kept));
}

bool Profile::Replace(const std::string& content) const {
  // A profile kept elsewhere behind symbolic links (as dotfile managers keep
  // it) is replaced where the links lead: the links stay, and the file the
  // user keeps is the one that changes.
  const std::optional<std::string> target = ResolveLinks(path_);
  if (!target) return false;
  const std::string directory = ParentDirectory(*target);
  if (!MakeDirectories(directory)) return false;
  // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
  // fills in the X characters in place, so temp then holds the real name.
  std::string temp = *target + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The data is synced before the rename, so that the name does not lead to a part-written file
  // after a crash.
  bool ok = ::fchmod(fd, 0600) == 0 && WriteAll(fd, content) && ::fsync(fd) == 0;
  // close stands first so that it runs even after an earlier failure; its own error counts as
  // well.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), target->c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the directory.
  if (const int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

bool MakeDirectories(const std::string& path) {
  // The search starts at 1 to pass over a leading '/': "/a/b" makes "/a" and then "/a/b".
  for (std::size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST is also reported for a plain file of that name, so the final path is checked to be a
  // directory.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string ConfigHome() { return XdgDirectory("XDG_CONFIG_HOME", "/.config"); }

std::string DataHome() { return XdgDirectory("XDG_DATA_HOME", "/.local/share"); }

std::string DefaultProfilePath() {
  // Taken as it stands, relative paths included; an empty value counts as unset.
  if (const char* profile = std::getenv("RELAYDESK_PROFILE"); profile != nullptr && *profile != '\0') {
    return profile;
  }
  return ConfigHome() + "/Relaydesk/Relaydesk.ini";
}

}  // namespace relaydesk
