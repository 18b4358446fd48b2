/* Queue records: the handle head and the validation of a record's magic,
 * kind and owning context; the magic and version check of network names. */
#include <string.h>

#include <mutex>

#include "queues/jev_queues_int.h"

/* The live queue records of the process.
 *
 * A queue handle is the address of its record, and a client may hand back
 * the handle of a queue that was deleted or closed, or whose context was
 * finished, after the record went back to the client's allocator. The
 * check word of the handle head cannot tell such a handle from a live one
 * without reading that freed memory, so every record is entered here when
 * its head is written and taken out before it is freed; a handle is looked
 * up by its value first, and only the record of a live queue is read.
 *
 * The records of all contexts of the process are kept together, because a
 * handle names no context that could be trusted before its record is known
 * to be live; contexts on different threads share the table, hence the
 * mutex (held only for the few list steps below, never across a callback).
 * The buckets chain through the records themselves: entering a queue never
 * allocates and cannot fail. */
namespace {

constexpr unsigned kLiveBits = 8;
constexpr size_t kLiveBuckets = size_t(1) << kLiveBits;

std::mutex g_live_mu;
jev_que *g_live[kLiveBuckets];

size_t live_bucket(const void *p) {
  uint64_t v = (uint64_t)(uintptr_t)p;
  v ^= v >> 29;
  v *= 0x9e3779b97f4a7c15ull;
  return (size_t)(v >> (64 - kLiveBits));
}

/* A record whose head is written again stays entered once. */
void live_insert(jev_que *q) {
  std::lock_guard<std::mutex> g(g_live_mu);
  jev_que **head = &g_live[live_bucket(q)];
  for (const jev_que *e = *head; e != nullptr; e = e->live_jev_que)
    if (e == q) return;
  q->live_jev_que = *head;
  *head = q;
}

void live_remove(jev_que *q) {
  std::lock_guard<std::mutex> g(g_live_mu);
  for (jev_que **pp = &g_live[live_bucket(q)]; *pp != nullptr; pp = &(*pp)->live_jev_que) {
    if (*pp == q) {
      *pp = q->live_jev_que;
      q->live_jev_que = nullptr;
      return;
    }
  }
}

bool live_has(const jev_que *h) {
  std::lock_guard<std::mutex> g(g_live_mu);
  for (const jev_que *q = g_live[live_bucket(h)]; q != nullptr; q = q->live_jev_que)
    if (q == h) return true;
  return false;
}

} /* namespace */

void jev_que_init_pub(jev_ctx *ctx, jev_que *q) {
  q->pub_jev_que.chk_jev_que_pub = (uint64_t)(uintptr_t)&q->magic_jev_que;
  q->pub_jev_que.ctx_jev_que_pub = ctx;
  live_insert(q);
}

jev_que *jev_que_from_handle(jev_que *h) {
  if (h == nullptr || !live_has(h)) return nullptr;
  if (h->pub_jev_que.chk_jev_que_pub != (uint64_t)(uintptr_t)&h->magic_jev_que) return nullptr;
  if (h->ctx_jev_que != h->pub_jev_que.ctx_jev_que_pub) return nullptr;
  return h;
}

void jev_que_retire(jev_que *q) { live_remove(q); }

void jev_que_free(jev_ctx *ctx, jev_que *q) {
  jev_que_retire(q);
  jev_ctx_free(ctx, q);
}

int jev_validate_q(jev_que *q, uint32_t kind) {
  if (q->magic_jev_que == JEV_QUE_MAGIC && q->type_jev_que == kind) {
    JEV_ASSERT(q->ctx_jev_que,
               q->ctx_jev_que && (((q->ctx_jev_que)->state_jev_ctx == CLOSINGjevstate) ||
                                  ((q->ctx_jev_que)->state_jev_ctx == FINITjevstate)),
               "jev_validate_q:Invalid context for q %p", (void *)q);
    return 1;
  }
  /* The warnings go to the trace sink of the context the record names, when
   * it names one. */
  const jev_ctx *ctx = jev_ctx_from_handle(q->ctx_jev_que);
  if (q->magic_jev_que != JEV_QUE_MAGIC)
    JEV_TRACE(ctx, 258, 0x22100002, JEV_TRC_CLASS9, "VALIDATE_Q: Q->MAGIC: %u expected %u\n",
              (unsigned)(uint32_t)q->magic_jev_que, (unsigned)JEV_QUE_MAGIC_LO);
  if (q->type_jev_que != kind)
    JEV_TRACE(ctx, 258, 0x22100002, JEV_TRC_CLASS9, "VALIDATE_Q: Q->TYP: %u expected %u\n", (unsigned)q->type_jev_que,
              (unsigned)kind);
  JEV_TRACE(ctx, 258, 0x22100002, JEV_TRC_CLASS9, "VALIDATE_Q: COULD NOT VALIDATE QUEUE %p\n", (void *)q);
  return 0;
}

int jev_validate_name(const jev_name *name) {
  if (name == nullptr) return 0;
  uint32_t magic, version;
  memcpy(&magic, (const uint8_t *)name + 4, sizeof(magic));
  memcpy(&version, (const uint8_t *)name + 8, sizeof(version));
  return magic == JEV_NAME_MAGIC && (version == 1 || version == 2);
}
