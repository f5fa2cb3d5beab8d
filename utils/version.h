/* Build information. */
#ifndef KALVO_VERSION_H_
#define KALVO_VERSION_H_

#include "export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the version text of the loaded library, "v<major>.<minor>.<patch>_"
 * followed by the first seven hexadecimal digits of the source revision it was
 * built from ("0000000" for a build outside version control). The text is
 * static and owned by the library: do not free or modify it. Thread-safe. */
KALVO_API const char *getKalvoLibraryInfo(void);

#ifdef __cplusplus
}
#endif

#endif /* KALVO_VERSION_H_ */
