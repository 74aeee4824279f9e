// TZ for the scope of a test; the old value (or none) comes back afterwards.
// A POSIX rule ("CET-1CEST,M3.5.0,M10.5.0/3") needs no time zone database.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace pwtest {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    Set(tz);
  }
  ~ScopedTimeZone() {
    if (old_) {
      Set(old_->c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  void Set(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace pwtest
