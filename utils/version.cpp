/*
 * Serves a version text fixed at compile time.
 */
#include "version.h"

#include "kalvo_version_text.h"

const char *getKalvoLibraryInfo(void) {
  // Static, so the returned pointer outlives the call.
  static const char kVersionText[] = KALVO_VERSION_TEXT;
  return kVersionText;
}
