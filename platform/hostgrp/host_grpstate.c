/* The host application's group state for tests and demos: the shared group
 * table and the per-process group client in shared anonymous mappings. */
#include "host_grpstate.h"

#include <string.h>
#include <sys/mman.h>

/* Builds two structures in shared anonymous mappings, a table of groups and a client with
   membership bits and incarnations, and fills extension records that carry their addresses. Each
   mapping is one block whose inner offsets are computed from the count in its header, so that
   count must not change after creation. Setters write the data first and publish it last, through
   a pointer or a bitmap bit. The mappings hold absolute addresses, so another process can use them
   only at the same address, as after a fork. */
#define HOST_GRPTABLE_MAGIC 0x51455654u  /* "QEVT" */
#define HOST_GRPCLIENT_MAGIC 0x57555143u /* "WUQC" */
#define HOST_GRPSTATE_VERSION 1u

static uint64_t round8(uint64_t n) { return (n + 7u) & ~(uint64_t)7u; }

static void *map_shared(uint64_t len) {
  void *p = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? NULL : p;
}

/* ---- the shared group table: header, entry pointers, entries ---- */

static uint64_t table_ptrs_off(void) { return round8(sizeof(qev_grp_table)); }
static uint64_t table_ents_off(uint32_t count) { return table_ptrs_off() + (uint64_t)count * sizeof(void *); }
static uint64_t table_len(uint32_t count) { return table_ents_off(count) + (uint64_t)count * sizeof(qev_grp_entry); }
static qev_grp_entry *table_entry(qev_grp_table *t, uint32_t grpid) {
  return (qev_grp_entry *)((char *)t + table_ents_off(t->count_qev_grp_table)) + grpid;
}

qev_grp_table *host_grptable_create(uint32_t count) {
  if (count == 0 || count > (1u << 24)) return NULL;
  qev_grp_table *t = (qev_grp_table *)map_shared(table_len(count));
  if (t == NULL) return NULL;
  t->magic_qev_grp_table = HOST_GRPTABLE_MAGIC;
  t->version_qev_grp_table = HOST_GRPSTATE_VERSION;
  t->count_qev_grp_table = count;
  t->ent_qev_grp_table = (qev_grp_entry **)((char *)t + table_ptrs_off());
  return t;
}

int host_grptable_set(qev_grp_table *t, uint32_t grpid, uint8_t flags, uint32_t ser) {
  if (t == NULL || grpid >= t->count_qev_grp_table) return -1;
  qev_grp_entry *e = table_entry(t, grpid);
  e->id_qev_grp_entry = (uint16_t)grpid;
  __atomic_store_n(&e->flags_qev_grp_entry, flags, __ATOMIC_RELEASE);
  __atomic_store_n(&e->ser_qev_grp_entry, ser, __ATOMIC_RELEASE);
  /* Published last with release order: a reader that loads this pointer with acquire order also
     sees the flags and serial stored above. */
  __atomic_store_n(&t->ent_qev_grp_table[grpid], e, __ATOMIC_RELEASE);
  return 0;
}

int host_grptable_clear(qev_grp_table *t, uint32_t grpid) {
  if (t == NULL || grpid >= t->count_qev_grp_table) return -1;
  /* Only the pointer goes; the entry's bytes stay in place, so a reader still holding the old
     pointer reads mapped memory until the table is destroyed. */
  __atomic_store_n(&t->ent_qev_grp_table[grpid], (qev_grp_entry *)NULL, __ATOMIC_RELEASE);
  return 0;
}

void host_grptable_destroy(qev_grp_table *t) {
  if (t != NULL && t->magic_qev_grp_table == HOST_GRPTABLE_MAGIC) munmap(t, table_len(t->count_qev_grp_table));
}

/* ---- the group client: header, bitmap pointer, bitmap, incarnations ---- */

static uint64_t client_slot_off(void) { return round8(sizeof(wuq_grp_client)); }
static uint64_t client_map_off(void) { return client_slot_off() + sizeof(uint8_t *); }
/* 10 instances need (10 + 7) / 8 = 2 bitmap bytes; the rounding then aligns the uint32_t
   incarnations that follow. */
static uint64_t client_inc_off(uint32_t ninst) { return round8(client_map_off() + ((uint64_t)ninst + 7u) / 8u); }
static uint64_t client_len(uint32_t ninst) { return client_inc_off(ninst) + (uint64_t)ninst * sizeof(uint32_t); }

wuq_grp_client *host_grpclient_create(uint32_t ninst) {
  if (ninst == 0 || ninst > (1u << 24)) return NULL;
  wuq_grp_client *c = (wuq_grp_client *)map_shared(client_len(ninst));
  if (c == NULL) return NULL;
  c->rsvd0_wuq_grp_client = HOST_GRPCLIENT_MAGIC;
  c->rsvd1_wuq_grp_client = HOST_GRPSTATE_VERSION;
  /* The client refers to the bitmap through a pointer to a pointer, so the inner pointer gets its
     own slot between header and bitmap. */
  uint8_t **slot = (uint8_t **)((char *)c + client_slot_off());
  *slot = (uint8_t *)c + client_map_off();
  c->cmap_wuq_grp_client = slot;
  c->cbin_wuq_grp_client = (const uint32_t *)((char *)c + client_inc_off(ninst));
  c->ninst_wuq_grp_client = ninst;
  return c;
}

int host_grpclient_set(wuq_grp_client *c, uint32_t inst, int member, uint32_t inc) {
  if (c == NULL || inst >= c->ninst_wuq_grp_client) return -1;
  uint32_t *incs = (uint32_t *)((char *)c + client_inc_off(c->ninst_wuq_grp_client));
  /* The incarnation goes in before the bit, so a reader that sees a newly set bit with acquire
     order also sees this incarnation or a later one. */
  __atomic_store_n(&incs[inst], inc, __ATOMIC_RELEASE);
  uint8_t *map = *c->cmap_wuq_grp_client;
  /* Instance 10 is bit 2 (value 4) of byte 1. Eight instances share a byte, hence the atomic OR
     and AND, which leave the neighbours' bits intact. */
  uint8_t bit = (uint8_t)(1u << (inst % 8u));
  if (member)
    __atomic_fetch_or(&map[inst / 8u], bit, __ATOMIC_RELEASE);
  else
    __atomic_fetch_and(&map[inst / 8u], (uint8_t)~bit, __ATOMIC_RELEASE);
  return 0;
}

void host_grpclient_destroy(wuq_grp_client *c) {
  if (c != NULL && c->rsvd0_wuq_grp_client == HOST_GRPCLIENT_MAGIC) munmap(c, client_len(c->ninst_wuq_grp_client));
}

/* ---- the init extensions ---- */

/* Payload offsets of jevextINSTINFO. */
#define INSTINFO_GRPID_OFF 32u
#define INSTINFO_SERIAL_OFF 36u
#define INSTINFO_RPID_OFF 40u
#define INSTINFO_RPSER_OFF 44u
#define INSTINFO_INSTID_OFF 48u

static void ext_init(trelkext *rec, uint32_t id, uint32_t rev2, trelkext *next) {
  /* Payload bytes that the callers do not set stay 0. The self pointer stored below points into
     rec, so a filled record must not be copied elsewhere. */
  memset(rec, 0, sizeof *rec);
  rec->version_trelkext = 1;
  rec->one_trelkext = 1;
  rec->type_trelkext = reservedTRELKEXTTYPE;
  rec->rev1_trelkext = id;
  rec->rev2_trelkext = rev2;
  rec->next_trelkext = next;
  rec->self_trelkext = (uint8_t *)rec + 48;
  rec->payload_trelkext = rec->data_trelkext;
}

void host_grpstate_ext(trelkext *rec, qev_grp_table *t, wuq_grp_client *c) {
  ext_init(rec, jevextGRPSTATE, c != NULL ? GRPSTATE_EXT_REV2_CLIENT : 0, NULL);
  /* Copies the pointers themselves, not the tables, so both mappings must outlive the use of the
     record. A NULL c is stored as NULL and leaves rev2 at 0. */
  memcpy(rec->data_trelkext + GRPSTATE_EXT_TABLE_OFF, &t, sizeof t);
  memcpy(rec->data_trelkext + GRPSTATE_EXT_CLIENT_OFF, &c, sizeof c);
}

void host_grpinst_ext(trelkext *rec, uint32_t grpid, uint32_t serial, uint32_t rpid, uint16_t instid, trelkext *next) {
  ext_init(rec, jevextINSTINFO, 0, next);
  const uint32_t rpser = 1, inst = instid;
  memcpy(rec->data_trelkext + INSTINFO_GRPID_OFF, &grpid, sizeof grpid);
  memcpy(rec->data_trelkext + INSTINFO_SERIAL_OFF, &serial, sizeof serial);
  memcpy(rec->data_trelkext + INSTINFO_RPID_OFF, &rpid, sizeof rpid);
  memcpy(rec->data_trelkext + INSTINFO_RPSER_OFF, &rpser, sizeof rpser);
  memcpy(rec->data_trelkext + INSTINFO_INSTID_OFF, &inst, sizeof inst);
}
