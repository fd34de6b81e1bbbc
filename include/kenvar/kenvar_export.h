/* Marks the declarations that the shared library exports; everything else is hidden.
 * KENVAR_HIDDEN keeps a private helper of an exported class out of the interface. */
#ifndef KENVAR_EXPORT_H
#define KENVAR_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define KENVAR_EXPORT __attribute__((visibility("default")))
#define KENVAR_HIDDEN __attribute__((visibility("hidden")))
#else
#define KENVAR_EXPORT
#define KENVAR_HIDDEN
#endif

#endif
