// Relaydesk's profile file: a small INI reader and writer with the semantics
// of the Windows profile-string calls that the program was written against.
//
// Sections ("[Mail Address]") and keys ("Smtp Host=...") match without regard
// to ASCII case; the first section of a name and the first key of a name in it
// count. Blanks around keys and values are not part of them; a value written
// with blanks at its ends, or between a pair of quotes, is stored in double
// quotes so that it reads back exactly. Lines that are not "key=value" pairs
// (comments, stray text, binary junk) are kept as they are on every write.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace relaydesk {

// The profile calls returned values through a 260-byte buffer with its
// terminating zero, so a value reads back as at most 259 characters (a UTF-8
// sequence counts as one character and is never split).
inline constexpr std::size_t kProfileValueMax = 259;

class Profile {
 public:
  explicit Profile(std::string path);

  const std::string& path() const { return path_; }

  // Reads the file afresh at every call. A missing or unreadable file, section
  // or key reads as "". The value is cut to kProfileValueMax characters.
  std::string GetString(std::string_view section, std::string_view key) const;

  // The key's value as an integer: an optional sign and the decimal digits
  // that open the value (0 when there are none; saturating at the int range).
  // fallback when the key is missing.
  int GetInt(std::string_view section, std::string_view key, int fallback) const;

  // The whole value, not cut; nullopt when the key is missing.
  std::optional<std::string> Lookup(std::string_view section, std::string_view key) const;

  // Sets the key, adding the section at the end of the file and the key at the
  // end of its section when they are missing; every other section, key and
  // line is kept. The file is replaced atomically (a temporary file in the
  // same directory, mode 0600, then rename), and its directories are created
  // (mode 0700) when missing. A path that is a symbolic link, or a chain of
  // them, replaces the file at the end of the chain (created when the last
  // link dangles) and leaves the links as they are. Returns false, with the
  // old file whole and no temporary file left, when the file exists but
  // cannot be read, cannot be replaced, its links do not end (a loop), or
  // when a name or the value holds a line break or NUL (or the key a '=',
  // the section a ']'), which would change other lines.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);

  // Removes every line of the key from every section of that name. true when
  // there was nothing to remove (the file is then not touched); false as for
  // WriteString.
  bool RemoveKey(std::string_view section, std::string_view key);

 private:
  // The file's bytes; nullopt when it exists but cannot be read. A missing
  // file is empty.
  std::optional<std::string> ReadForUpdate() const;
  bool Replace(const std::string& content) const;

  std::string path_;
};

// RELAYDESK_PROFILE when set, else $XDG_CONFIG_HOME/Relaydesk/Relaydesk.ini
// ($XDG_CONFIG_HOME defaulting to ~/.config).
std::string DefaultProfilePath();

// $XDG_CONFIG_HOME, $XDG_DATA_HOME and the home directory as the XDG base
// directory rules give them (a relative value is ignored).
std::string ConfigHome();
std::string DataHome();

// Cuts a value read to kProfileValueMax characters.
std::string CutProfileValue(std::string_view value);

// Creates the directory and its missing parents with mode 0700. true when it
// exists as a directory afterwards.
bool MakeDirectories(const std::string& path);

}  // namespace relaydesk
