// The library modules the tool calls, through their public headers.
#ifndef KALVO_APPS_KALVO_LIBRARY_H_
#define KALVO_APPS_KALVO_LIBRARY_H_

#include <kalvo/common.h>
#include <kalvo/version.h>

#if __has_include(<kalvo/audioio.h>)
#include <kalvo/audioio.h>
#define KALVO_CLI_HAVE_AUDIOIO 1
#else
#define KALVO_CLI_HAVE_AUDIOIO 0
#endif

#if __has_include(<kalvo/dio.h>) && __has_include(<kalvo/stonemask.h>)
#include <kalvo/dio.h>
#include <kalvo/stonemask.h>
#define KALVO_CLI_HAVE_DIO 1
#else
#define KALVO_CLI_HAVE_DIO 0
#endif

#if __has_include(<kalvo/harvest.h>)
#include <kalvo/harvest.h>
#define KALVO_CLI_HAVE_HARVEST 1
#else
#define KALVO_CLI_HAVE_HARVEST 0
#endif

#if __has_include(<kalvo/cheaptrick.h>) && __has_include(<kalvo/d4c.h>)
#include <kalvo/cheaptrick.h>
#include <kalvo/d4c.h>
#define KALVO_CLI_HAVE_SPECTRAL 1
#else
#define KALVO_CLI_HAVE_SPECTRAL 0
#endif

#if __has_include(<kalvo/synthesis.h>)
#include <kalvo/synthesis.h>
#define KALVO_CLI_HAVE_SYNTHESIS 1
#else
#define KALVO_CLI_HAVE_SYNTHESIS 0
#endif

#if __has_include(<kalvo/synthesisrealtime.h>)
#include <kalvo/synthesisrealtime.h>
#define KALVO_CLI_HAVE_REALTIME 1
#else
#define KALVO_CLI_HAVE_REALTIME 0
#endif

#if __has_include(<kalvo/codec.h>)
#include <kalvo/codec.h>
#define KALVO_CLI_HAVE_CODEC 1
#else
#define KALVO_CLI_HAVE_CODEC 0
#endif

#if __has_include(<kalvo/parameterio.h>)
#include <kalvo/parameterio.h>
#define KALVO_CLI_HAVE_PARAMETERIO 1
#else
#define KALVO_CLI_HAVE_PARAMETERIO 0
#endif

#endif  // KALVO_APPS_KALVO_LIBRARY_H_
