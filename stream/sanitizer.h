// Whether AddressSanitizer instruments this build: g++ defines
// __SANITIZE_ADDRESS__, clang answers __has_feature(address_sanitizer). The
// decoders' wide loads switch to forms the sanitizer checks on it, and the
// decoders' invariants are asserted in such builds.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TARVOLISK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVOLISK_ASAN 1
#endif
#endif
#ifndef TARVOLISK_ASAN
#define TARVOLISK_ASAN 0
#endif
