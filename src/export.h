/* Symbol export control for the Kalvo library.
 * The library is built with hidden visibility; every public declaration
 * carries KALVO_API so that exactly the documented names are exported. */
#ifndef KALVO_EXPORT_H_
#define KALVO_EXPORT_H_

#if defined(_WIN32)
#if defined(KALVO_BUILDING_LIBRARY)
#define KALVO_API __declspec(dllexport)
#else
#define KALVO_API
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define KALVO_API __attribute__((visibility("default")))
#else
#define KALVO_API
#endif

#endif /* KALVO_EXPORT_H_ */
