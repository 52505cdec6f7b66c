// Which sanitizer the test build runs under, for the few tests that depend on it.
#ifndef PELTO_TESTS_SUPPORT_SANITIZERS_H
#define PELTO_TESTS_SUPPORT_SANITIZERS_H

#if defined(__SANITIZE_THREAD__)
#define PELTO_TEST_THREAD_SANITIZER 1
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PELTO_TEST_ADDRESS_SANITIZER 1
#endif
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELTO_TEST_THREAD_SANITIZER 1
#endif
#if __has_feature(address_sanitizer)
#define PELTO_TEST_ADDRESS_SANITIZER 1
#endif
#endif

namespace pelto_test {

#ifdef PELTO_TEST_THREAD_SANITIZER
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

#ifdef PELTO_TEST_ADDRESS_SANITIZER
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace pelto_test

#endif  // PELTO_TESTS_SUPPORT_SANITIZERS_H
