/* Queue records: the handle head and the validation of a record's magic,
 * kind and owning context; the magic and version check of network names. */
#include <string.h>

#include "context/jev_ctx.h"
#include "queues/jev_que.h"

void jev_que_init_pub(jev_ctx *ctx, jev_que *q) {
  q->pub_jev_que.chk_jev_que_pub = (uint64_t)(uintptr_t)&q->magic_jev_que;
  q->pub_jev_que.ctx_jev_que_pub = ctx;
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
  if (name == NULL) return 0;
  uint32_t magic, version;
  memcpy(&magic, (const uint8_t *)name + 4, sizeof(magic));
  memcpy(&version, (const uint8_t *)name + 8, sizeof(version));
  return magic == JEV_NAME_MAGIC && (version == 1 || version == 2);
}
