/* Marks the declarations that the shared library exports; everything else is hidden. */
#ifndef KENVAR_EXPORT_H
#define KENVAR_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KENVAR_EXPORT __attribute__((visibility("default")))
#else
#define KENVAR_EXPORT
#endif

#endif
