// System properties. On the host they live in <device root>/run/properties, one name=value
// line each, read afresh at every call.
#pragma once

#include <stdint.h>

#include <sys/cdefs.h>

#define PROP_NAME_MAX 32
#define PROP_VALUE_MAX 92
#define PROPERTY_KEY_MAX PROP_NAME_MAX
#define PROPERTY_VALUE_MAX PROP_VALUE_MAX

#ifdef __cplusplus
extern "C" {
#endif

// Copies the value of key into value (PROPERTY_VALUE_MAX bytes) and returns its length. An
// unset or empty property gives default_value, cut to 91 bytes (or "" and 0 when it is null), and
// so does a store that cannot be trusted or read (an error line in the log names its path).
int property_get(const char* key, char* value, const char* default_value);
// Sets key to value: 0 on success, -1 when the name is not legal, the value is too long for a
// name outside ro.*, an ro.* property is already set, or the store cannot be read or written
// (or would grow past its size limit).
int property_set(const char* key, const char* value);
int8_t property_get_bool(const char* key, int8_t default_value);
int32_t property_get_int32(const char* key, int32_t default_value);
int64_t property_get_int64(const char* key, int64_t default_value);
// Calls fn once for every property, in the store's order: 0, or -1 (nothing called) when the
// store cannot be read.
int property_list(void (*fn)(const char* key, const char* value, void* cookie), void* cookie);

#ifdef __cplusplus
}
#endif
