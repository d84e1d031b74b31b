// Whether the benchmark runs in a sanitized build. Sanitizers slow the
// library, not the kernel's file and socket calls, so a benchmark's bound
// only means something in a plain build.
#ifndef LUMO_BENCH_SANITIZED_H
#define LUMO_BENCH_SANITIZED_H

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kIsSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kIsSanitized = true;
#else
constexpr bool kIsSanitized = false;
#endif
#else
constexpr bool kIsSanitized = false;
#endif

#endif  // LUMO_BENCH_SANITIZED_H
