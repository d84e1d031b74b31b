/*
 * Symbol visibility for liblumo. The library is built with hidden
 * visibility; only declarations marked LUMO_EXPORT are part of its ABI.
 */
#ifndef LUMO_EXPORT_H
#define LUMO_EXPORT_H

#if defined(LUMO_BUILDING_LIBRARY) && defined(__GNUC__)
#define LUMO_EXPORT __attribute__((visibility("default")))
#else
#define LUMO_EXPORT
#endif

#if defined(__GNUC__)
#define LUMO_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define LUMO_PRINTF(fmt, args)
#endif

#endif /* LUMO_EXPORT_H */
