/*
 * Byte-order helpers shared by the builder and the PSP engine.
 *
 * The package file and the texture file store their numbers big-endian;
 * these convert a value between that order and the host's (the conversion
 * is its own inverse, so the same call serves reading and writing).  Ogg's
 * headers store theirs little-endian, read with read_le32.
 */
#ifndef OSTEVIN_COMMON_H
#define OSTEVIN_COMMON_H

#include <stdint.h>
#include <string.h>

static inline int16_t be_to_s16(int16_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return value;
#else
    return (int16_t)__builtin_bswap16((uint16_t)value);
#endif
}

static inline uint32_t be_to_u32(uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return value;
#else
    return __builtin_bswap32(value);
#endif
}

/* The big-endian 16-bit number stored at p (any alignment). */
static inline uint16_t read_be16(const void *p) {
    int16_t value;
    memcpy(&value, p, sizeof(value));
    return (uint16_t)be_to_s16(value);
}

/* The big-endian 32-bit number stored at p (any alignment). */
static inline uint32_t read_be32(const void *p) {
    uint32_t value;
    memcpy(&value, p, sizeof(value));
    return be_to_u32(value);
}

static inline uint32_t le_to_u32(uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    return __builtin_bswap32(value);
#else
    return value;
#endif
}

/* The little-endian 32-bit number stored at p (any alignment). */
static inline uint32_t read_le32(const void *p) {
    uint32_t value;
    memcpy(&value, p, sizeof(value));
    return le_to_u32(value);
}

#endif
