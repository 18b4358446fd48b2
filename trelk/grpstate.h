/*
 * grpstate.h - the host application's group state as the library reads it.
 *
 * The processes that use jev are members of a group kept by the host
 * application: every member has a group id and a serial (its incarnation,
 * higher after every restart). The host hands the library read access to
 * that state through init extension jevextGRPSTATE (payload: u64 0 the
 * shared group table or NULL; u64 8 the per-process group client or NULL,
 * read only when the record's rev2 is 1), in one of two forms:
 *
 *  - the shared group table (qev_grp_table), kept by the host in its
 *    shared area: one entry per group id with the member's flags and
 *    current serial;
 *  - the per-process group client (wuq_grp_client), kept by the host in
 *    the process's private area: a bitmap of the instances that are
 *    members and the current incarnation of each instance.
 *
 * The library only reads these records (with single loads: the host
 * changes them while the library reads) and takes no lock on them. Group
 * ids and instance numbers come from peers' names and keys: an id at or
 * above the table's count, or an instance at or above the client's
 * instance count, has no member.
 */
#ifndef TRELK_GRPSTATE_H
#define TRELK_GRPSTATE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
#define GRPSTATE_SA_(c, m) static_assert(c, m)
#else
#define GRPSTATE_SA_(c, m) _Static_assert(c, m)
#endif

/* flags_qev_grp_entry */
#define QEVGRPACTIVE 0x1u /* the member is active */
#define QEVGRPDOWN 0x2u   /* the member is down or leaving */

/* One member of the shared table. */
typedef struct qev_grp_entry {
  uint16_t id_qev_grp_entry;   /* 0: the host's own: low 16 bits of the group id */
  uint8_t flags_qev_grp_entry; /* 2: QEVGRP* */
  uint8_t rsvd_qev_grp_entry;  /* 3 */
  uint32_t ser_qev_grp_entry;  /* 4: the member's current serial */
} qev_grp_entry;
GRPSTATE_SA_(sizeof(qev_grp_entry) == 8, "qev_grp_entry size");
GRPSTATE_SA_(offsetof(qev_grp_entry, flags_qev_grp_entry) == 2, "qev_grp_entry flags");
GRPSTATE_SA_(offsetof(qev_grp_entry, ser_qev_grp_entry) == 4, "qev_grp_entry serial");

/* The shared group table. */
typedef struct qev_grp_table {
  uint32_t magic_qev_grp_table;      /* 0: the host's own */
  uint32_t version_qev_grp_table;    /* 4: the host's own */
  uint32_t count_qev_grp_table;      /* 8: entries of ent_qev_grp_table */
  uint32_t rsvd_qev_grp_table;       /* 12 */
  qev_grp_entry **ent_qev_grp_table; /* 16: indexed by group id; NULL: no such member */
} qev_grp_table;
GRPSTATE_SA_(offsetof(qev_grp_table, count_qev_grp_table) == 8, "qev_grp_table count");
GRPSTATE_SA_(offsetof(qev_grp_table, ent_qev_grp_table) == 16, "qev_grp_table entries");

/* The per-process group client. Bit (i mod 8) of byte (i div 8) of the
 * bitmap is set while instance i is a member; the incarnation array holds
 * the current incarnation of every instance. Both cover
 * ninst_wuq_grp_client instances. */
typedef struct wuq_grp_client {
  uint64_t rsvd0_wuq_grp_client;       /* word 0: the host's own */
  uint64_t rsvd1_wuq_grp_client;       /* word 1: the host's own */
  uint8_t *const *cmap_wuq_grp_client; /* word 2: the pointer to the instance bitmap */
  const uint32_t *cbin_wuq_grp_client; /* word 3: current incarnations, by instance */
  uint32_t ninst_wuq_grp_client;       /* word 4: instances the two arrays cover */
  uint32_t rsvd2_wuq_grp_client;
} wuq_grp_client;
GRPSTATE_SA_(offsetof(wuq_grp_client, cmap_wuq_grp_client) == 16, "wuq_grp_client bitmap");
GRPSTATE_SA_(offsetof(wuq_grp_client, cbin_wuq_grp_client) == 24, "wuq_grp_client incarnations");
GRPSTATE_SA_(offsetof(wuq_grp_client, ninst_wuq_grp_client) == 32, "wuq_grp_client instance count");

/* Payload offsets of init extension jevextGRPSTATE, and the rev2 that makes
 * the library read the client. */
#define GRPSTATE_EXT_TABLE_OFF 0u
#define GRPSTATE_EXT_CLIENT_OFF 8u
#define GRPSTATE_EXT_REV2_CLIENT 1u

#undef GRPSTATE_SA_

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TRELK_GRPSTATE_H */
