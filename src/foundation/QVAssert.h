#pragma once
// Precondition checks that name their module.
//
// A failed check is a programming error: debug builds print the module, the
// condition and the source position and abort. Release builds compile the
// check away; code that outside data can reach must test the condition itself
// and report failure instead of relying on the assertion.

#include <cstdio>
#include <cstdlib>

#ifndef NDEBUG
#define QV_ASSERT(cond, module)                                                        \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s: assertion failed: %s (%s:%d)\n", module, #cond,       \
                   __FILE__, __LINE__);                                                \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)
#else
#define QV_ASSERT(cond, module) \
  do {                          \
    (void)sizeof(cond);         \
  } while (0)
#endif
