/*
 * host_grpstate.h - the group state of a host application, built the way a
 * host hands it to the library (trelk/grpstate.h): the shared group table
 * and the per-process group client, and the init extension record that
 * names them. Used by the tests and the demo in place of the host's own
 * group management (this machine has none).
 *
 * Both records live in a shared anonymous mapping: a process forked after
 * their creation sees every later change its parent makes, as the members
 * of a host see the host's one group table. Changes are single stores (an
 * entry's flags, then its serial; a bitmap byte; an incarnation), which
 * the library reads with single loads while it works.
 *
 * Not thread-safe against itself: one thread changes a record at a time.
 */
#ifndef HOST_GRPSTATE_H
#define HOST_GRPSTATE_H

#include <stdint.h>

#include "jev.h"
#include "trelk/grpstate.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A shared group table for group ids 0 to count - 1, every entry absent;
 * NULL when count is 0 or the mapping cannot be made. */
qev_grp_table *host_grptable_create(uint32_t count);
/* Makes grpid a member with the flags (QEVGRP*) and serial given, or
 * changes its entry. 0 done, -1 grpid out of range. */
int host_grptable_set(qev_grp_table *t, uint32_t grpid, uint8_t flags, uint32_t ser);
/* grpid is no member any more (its entry pointer becomes NULL). 0 done,
 * -1 out of range. */
int host_grptable_clear(qev_grp_table *t, uint32_t grpid);
void host_grptable_destroy(qev_grp_table *t);

/* A group client for instances 0 to ninst - 1, none a member, every
 * incarnation 0; NULL when ninst is 0 or the mapping cannot be made. */
wuq_grp_client *host_grpclient_create(uint32_t ninst);
/* Instance inst is a member (member non-zero) or not, with incarnation
 * inc. 0 done, -1 out of range. */
int host_grpclient_set(wuq_grp_client *c, uint32_t inst, int member, uint32_t inc);
void host_grpclient_destroy(wuq_grp_client *c);

/* Fills rec as init extension jevextGRPSTATE naming the table and the
 * client (either may be NULL; with a client the record's rev2 makes the
 * library read it), next record NULL. */
void host_grpstate_ext(trelkext *rec, qev_grp_table *t, wuq_grp_client *c);

/* Fills rec as init extension jevextINSTINFO: this process's own
 * membership as the host hands it (group id, serial, process id within the
 * group, instance id), next record next. A context given it writes names
 * and keys that carry these. */
void host_grpinst_ext(trelkext *rec, uint32_t grpid, uint32_t serial, uint32_t rpid, uint16_t instid, trelkext *next);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* HOST_GRPSTATE_H */
