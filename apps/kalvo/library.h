// The library modules the tool calls, through their public headers.
#ifndef KALVO_APPS_KALVO_LIBRARY_H_
#define KALVO_APPS_KALVO_LIBRARY_H_

#include <kalvo/audioio.h>
#include <kalvo/cheaptrick.h>
#include <kalvo/codec.h>
#include <kalvo/common.h>
#include <kalvo/d4c.h>
#include <kalvo/dio.h>
#include <kalvo/harvest.h>
#include <kalvo/matlabfunctions.h>
#include <kalvo/parameterio.h>
#include <kalvo/stonemask.h>
#include <kalvo/synthesis.h>
#include <kalvo/synthesisrealtime.h>
#include <kalvo/threads.h>
#include <kalvo/version.h>
#include <kalvo/voicing.h>

#endif  // KALVO_APPS_KALVO_LIBRARY_H_
