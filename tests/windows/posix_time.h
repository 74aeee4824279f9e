/* What the C interface suites take from POSIX beyond the sockets: localtime_r
 * (which the C runtime's headers declare on request) and setenv (which the C
 * runtime spells _putenv_s). Included ahead of the suite's own includes. */
#ifndef POSTWIRE_WINDOWS_POSIX_TIME_H
#define POSTWIRE_WINDOWS_POSIX_TIME_H

#define _POSIX_THREAD_SAFE_FUNCTIONS 200112L
#include <stdlib.h>
#include <time.h>

static inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != NULL) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

#endif
