#pragma once

// Lock annotations for clang's thread-safety analysis. They document which mutex guards what and
// the order in which a device's mutexes are taken; they expand to nothing unless the analysis is
// asked for (clang with QV_THREAD_SAFETY_ANALYSIS defined).
#if defined(__clang__) && defined(QV_THREAD_SAFETY_ANALYSIS)
#define QV_GUARDED_BY(x) __attribute__((guarded_by(x)))
#define QV_ACQUIRED_BEFORE(...) __attribute__((acquired_before(__VA_ARGS__)))
#define QV_ACQUIRED_AFTER(...) __attribute__((acquired_after(__VA_ARGS__)))
#else
#define QV_GUARDED_BY(x)
#define QV_ACQUIRED_BEFORE(...)
#define QV_ACQUIRED_AFTER(...)
#endif
