/*
 * The package file ("ostevin.dat"): header, index record and path hash,
 * shared by the builder and the PSP engine.
 *
 * Layout: header, index (entry_count records), name table (name_size bytes),
 * data area.  Every number in the header and the index is big-endian.  The
 * index is sorted by hash (unsigned), then by path compared with ASCII
 * capitals folded to small letters; the engine binary-searches it.
 */
#ifndef OSTEVIN_PACKAGE_PKG_H
#define OSTEVIN_PACKAGE_PKG_H

#include <stdint.h>

#define PKG_MAGIC "PKG\n"
#define PKG_HEADER_SIZE 16
#define PKG_ENTRY_SIZE 20
#define PKG_NAMEOFS_MASK 0x00FFFFFFu /* name offset in nameofs_flags */
#define PKGF_COMPRESSED 0x01000000u  /* data is a deflate stream */

typedef struct PKGHeader_ {
    char magic[4];        /* "PKG\n" */
    uint16_t header_size; /* 16 */
    uint16_t entry_size;  /* 20 */
    uint32_t entry_count;
    uint32_t name_size;
} PKGHeader;

typedef struct PKGIndexEntry_ {
    uint32_t hash;          /* pkg_hash() of the path */
    uint32_t nameofs_flags; /* bits 0-23 name offset, bit 24 compressed */
    uint32_t offset;        /* file offset of the stored data */
    uint32_t datalen;       /* bytes stored */
    uint32_t filesize;      /* bytes delivered (after inflating) */
} PKGIndexEntry;

#ifdef __cplusplus
static_assert(sizeof(PKGHeader) == 16, "package header must be 16 bytes");
static_assert(sizeof(PKGIndexEntry) == 20, "package index record must be 20 bytes");
#endif

/* Path hash: bytes sign-extended, ASCII capitals folded to small letters,
 * each step a rotation right by 5 bits and an exclusive-or. */
static inline uint32_t pkg_hash(const char *path) {
    uint32_t hash = 0;
    for (; *path; path++) {
        uint32_t c = (uint32_t)(int32_t)(int8_t)*path;
        if (c >= 'A' && c <= 'Z') {
            c += 32;
        }
        hash = (hash >> 5 | hash << 27) ^ c;
    }
    return hash;
}

#endif
