// Whether this test binary runs under a sanitizer, and by how much its tests divide their amount
// of work there: each call is several times slower and the runtime keeps its own memory, so the
// same test does fewer rounds and skips the checks of its memory figures.
#pragma once

namespace kq::test {

#if defined(__SANITIZE_THREAD__)
constexpr int kScaleDown = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kScaleDown = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int kScaleDown = 10;
#elif __has_feature(address_sanitizer)
constexpr int kScaleDown = 3;
#else
constexpr int kScaleDown = 1;
#endif
#else
constexpr int kScaleDown = 1;
#endif
constexpr bool kSanitized = kScaleDown != 1;

}  // namespace kq::test
