// The POP3 exports: thin C functions over the export frame and the session
// operations.
#include "postwire.h"
#include "status.h"

using namespace postwire;

extern "C" {

POSTWIRE_API int32_t POP3_LASTMSG(char* buffer, int32_t size) {
  return CopyOut(LastMessage().text, buffer, size);
}

}  // extern "C"
