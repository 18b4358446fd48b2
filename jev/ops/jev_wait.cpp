/* Waiting and the progress entry points: the client lends its thread to the
 * context.
 *
 * jev_wait runs one progress pass, waits for completions (the transport's
 * notification callback runs the pass for whatever arrives), runs the
 * cancel check and, when asked, one drive call of the transport.
 * jev_wait_fds is the same wait for a client that polls the transport's
 * file descriptors itself: when no client callback ran it answers with the
 * descriptors to poll, and jev_procfds has the transport process them once
 * they are ready, then runs one progress pass.
 *
 * Units of the time-outs and of the time each wait reports are the
 * transport's (milliseconds with the stand-in); the library only passes
 * them along and subtracts.
 */
#include <string.h>

#include "ops/jev_ops_int.h"

namespace {

constexpr uint32_t kWaitMsg = 0x2210001bu;
constexpr uint32_t kCancelMsg = 0x22100002u;

/* The records handed to the transport's completion wait */
constexpr uint32_t kWaitPortsSub = 23;    /* class TRELKEXT_WAITPORTS_TYPE */
constexpr uint32_t kWaitPortsCntOff = 32; /* payload offset of the port count */
constexpr uint32_t kWaitOptType = 9;
constexpr uint32_t kWaitOptSub = 16;
constexpr uint32_t kWaitOptRev2 = 1;
/* Most completions one transport wait delivers */
constexpr uint32_t kMaxCmpl = 65535;

/* Descriptor requests of one jev_wait_fds whose transport answers "done"
 * without any client callback running (silent completions, connection
 * work): the call then returns and the client calls again, instead of
 * staying inside for as long as the transport keeps finding such work. */
constexpr uint32_t kMaxFdRequests = 16;

/* The client's wait options: the first record of the chain with version 1
 * and id jevextWAITOPT, whatever its class, and a payload to read. */
const trelkext *find_waitopt(const trelkext *chain) {
  for (const trelkext *e = chain; e != nullptr; e = e->next_trelkext)
    if (e->version_trelkext == 1 && e->rev1_trelkext == jevextWAITOPT) return e->payload_trelkext ? e : nullptr;
  return nullptr;
}

/* The wait-port record: the context's user-mode wait ports and their
 * number, chained to next. */
void build_waitports(jev_ctx *ctx, trelkext *rec, trelkext *next) {
  jev_ext_build(rec, TRELKEXT_WAITPORTS_TYPE, kWaitPortsSub, 0);
  rec->next_trelkext = next;
  void *ports = ctx->waitports_jev_ctx;
  memcpy(rec->data_trelkext, &ports, sizeof ports);
  const uint32_t n = ctx->cwaitportcnt_jev_ctx;
  memcpy(rec->data_trelkext + kWaitPortsCntOff, &n, sizeof n);
}

/* The wait-option record: the two words of the client's record. */
void build_waitopt(trelkext *rec, const trelkext *client) {
  jev_ext_build(rec, kWaitOptType, kWaitOptSub, kWaitOptRev2);
  memcpy(rec->data_trelkext, client->payload_trelkext, 2 * sizeof(uint64_t));
}

/* What the caller left NULL gets a word of the call's own. */
struct WaitWords {
  uint8_t own_done = 0;
  uint32_t own_yld = 0;
  uint64_t own_elapsed = 0;
  uint8_t *done;
  uint32_t *yld;
  uint64_t *elapsed;
  WaitWords(uint8_t *d, uint32_t *y, uint64_t *e)
      : done(d != nullptr ? d : &own_done), yld(y != nullptr ? y : &own_yld), elapsed(e != nullptr ? e : &own_elapsed) {
    *done = 0;
    *yld = 0;
  }
};

/* The time-out of the completion waits: the caller's only when the
 * context has user-mode wait ports to wait on, else 0 (one look). */
uint32_t effective_tmo(const jev_ctx *ctx, uint32_t tmo) {
  return (ctx->waitportcnt_jev_ctx != 0 && ctx->waitports_jev_ctx != nullptr) ? tmo : 0u;
}

/* One completion wait of up to tmo; the time it spent goes to *slice. */
uint32_t wait_cmpl(jev_ctx *ctx, lrqs *l, uint32_t tmo, uint32_t *yld, uint64_t *slice, trelkext *wp) {
  *slice = 0;
  *l = {0, 0};
  return jev_transport_call(ctx, l, [&](trelk_ctx *lctx) {
    return lctx->trelk_wait_cmpl(ctx->lerr_jev_ctx, l, lctx, nullptr, 0, 0, kMaxCmpl, 0, 0, tmo, 0, 0, yld, slice, 0,
                                 wp);
  });
}

/* The drive call. */
uint32_t drive_call(jev_ctx *ctx, lrqs *l, uint32_t drvtmo) {
  *l = {0, 0};
  return jev_transport_call(ctx, l, [&](trelk_ctx *lctx) {
    return lctx->trelk_wait(ctx->lerr_jev_ctx, l, lctx, drvtmo, nullptr, nullptr, 0);
  });
}

/* The completion waits of both entry points, repeated while time remains
 * (each wait's time goes to the elapsed total and off the remaining
 * time-out; no wait ports, no time left or the done byte end them). ends
 * sees every wait's status first: true ends the call. A failed transport fails again at once, reporting no time spent:
 * the loop ends with its failure instead of spinning on it. Answers false
 * when the loop ran out, with the last status in *st. */
template <typename Ends>
bool wait_loop(jev_ctx *ctx, uint32_t tmo, WaitWords &w, trelkext *wp, lrqs *l, uint32_t *st, Ends ends) {
  uint32_t remaining = effective_tmo(ctx, tmo);
  for (;;) {
    uint64_t slice = 0;
    *st = wait_cmpl(ctx, l, remaining, w.yld, &slice, wp);
    *w.elapsed += slice;
    if (ends(*st)) return true;
    if (*st == TRELK_ERROR || remaining <= slice) return false;
    remaining -= static_cast<uint32_t>(slice);
    if (remaining == 0 || ctx->cwaitportcnt_jev_ctx == 0 || *w.done != 0) return false;
  }
}

/* The result of the last transport call: 0 (status pair not written),
 * else 2 or 1 with the mapped error. */
uint32_t wait_result(jev_ctx *ctx, jev_rqs *mrqs, uint32_t st, const lrqs &l) {
  if (st == TRELK_DONE) return JEV_SUCC;
  const uint32_t ret = st == TRELK_RETRY ? JEV_RETRY : JEV_FAIL;
  jev_set_rs(mrqs, ret, jev_lerr2merr(ctx, l.err));
  return ret;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* jev_wait                                                            */
/* ------------------------------------------------------------------ */

uint32_t jev_wait(jev_ctx *handle, jev_rqs *rs, uint64_t unused, uint32_t tmo, uint32_t drvtmo, uint8_t *done,
                  uint32_t *yld, uint64_t *elapsed, int32_t drive, trelkext *exts) {
  (void)unused;
  jev_rqs local = {0, 0};
  jev_rqs *mrqs = rs != nullptr ? rs : &local;
  jev_ctx *ctx = nullptr;
  if (!jev_gate(handle, mrqs, &ctx)) return mrqs->ret_jev_rqs;
  const bool client_done = done != nullptr;
  WaitWords w(done, yld, elapsed);

  /* Operations held back by a busy transport with no write space pending
   * are retried only by a pass: the transport calls the notification
   * callback only when it queued a notification. */
  uint8_t own_stop = 0;
  (void)jev_process_cqs(ctx, &own_stop);
  if (*w.done != 0) {
    JEV_TRACE(ctx, 3, kWaitMsg, JEV_TRC_CLASS10, "jev_wait() terminated early (done)\n%s", "");
    return JEV_SUCC;
  }

  trelkext opt, wp;
  const trelkext *client_opt = find_waitopt(exts);
  if (client_opt != nullptr) build_waitopt(&opt, client_opt);
  build_waitports(ctx, &wp, client_opt != nullptr ? &opt : nullptr);

  lrqs l = {0, 0};
  uint32_t st = TRELK_DONE, ret = JEV_SUCC;
  const bool ended = wait_loop(ctx, tmo, w, &wp, &l, &st, [&](uint32_t s) {
    if ((!client_done && s == TRELK_DONE) || *w.done != 0) {
      jev_set_rs(mrqs, JEV_SUCC, JEV_ERR_NONE);
      ret = JEV_SUCC;
      return true;
    }
    if (s == TRELK_RETRY && l.err == TRELK_EINTR) {
      JEV_TRACE(ctx, 3, kWaitMsg, JEV_TRC_CLASS10, "msgq terminated poll wait early\n%s", "");
      jev_set_rs(mrqs, JEV_RETRY, jev_lerr2merr(ctx, TRELK_EINTR));
      ret = JEV_RETRY;
      return true;
    }
    return false;
  });
  if (ended) return ret;

  if (ctx->initflg_jev_ctx & jevinitIMMCLIENT) {
    JEV_TRACE(ctx, 4, kCancelMsg, JEV_TRC_CLASS9, "CANCEL IMMED for MCTX=%p\n", (void *)ctx);
    (void)jev_cancelchk(ctx, mrqs, 0, 0);
  } else {
    JEV_TRACE(ctx, 4, kCancelMsg, JEV_TRC_CLASS9, "CANCEL NOT IMMED for MCTX=%p\n", (void *)ctx);
  }
  if (drive != 0) {
    st = drive_call(ctx, &l, drvtmo);
    *w.yld = 1;
  }
  if (st == TRELK_DONE)
    JEV_TRACE(ctx, 3, kWaitMsg, JEV_TRC_CLASS9, "msgq completions should be fired yld: %llx\n",
              (unsigned long long)*w.yld);
  return wait_result(ctx, mrqs, st, l);
}

/* ------------------------------------------------------------------ */
/* jev_wait_fds                                                        */
/* ------------------------------------------------------------------ */

uint32_t jev_wait_fds(jev_ctx *handle, jev_rqs *rs, uint64_t unused, uint32_t tmo, uint32_t drvtmo, uint8_t *done,
                      uint32_t *yld, uint64_t *elapsed, int32_t drive, uint32_t fdp1, uint64_t fdp2, void *fdp3,
                      uint32_t fdp4, uint32_t *numfds) {
  (void)unused;
  jev_rqs local = {0, 0};
  jev_rqs *mrqs = rs != nullptr ? rs : &local;
  uint32_t own_numfds = 0;
  if (numfds == nullptr) numfds = &own_numfds;
  jev_ctx *ctx = nullptr;
  if (!jev_gate(handle, mrqs, &ctx)) return mrqs->ret_jev_rqs;
  WaitWords w(done, yld, elapsed);
  ctx->cbfired_jev_ctx = 0;

  trelkext wp;
  build_waitports(ctx, &wp, nullptr);
  lrqs l = {0, 0};
  uint32_t st = TRELK_DONE;
  /* An interrupted wait is not told apart; a failure ends the waits (the
   * descriptor request below reports it when it lasts). */
  if (wait_loop(ctx, tmo, w, &wp, &l, &st,
                [&](uint32_t s) { return (*w.done != 0 || s == TRELK_DONE) && ctx->cbfired_jev_ctx != 0; })) {
    jev_set_rs(mrqs, JEV_SUCC, JEV_ERR_NONE);
    return JEV_SUCC;
  }
  /* The error number of the last wait stays the one reported. */
  st = ctx->cbfired_jev_ctx != 0 ? TRELK_DONE : TRELK_RETRY;
  if (drive != 0) {
    st = drive_call(ctx, &l, drvtmo);
    *w.yld = 1;
    if (st == TRELK_DONE && ctx->cbfired_jev_ctx == 0) {
      JEV_TRACE(ctx, 3, kWaitMsg, JEV_TRC_CLASS10, "jev_wait_fds: no client compl, possibly silent compl\n%s", "");
      st = TRELK_RETRY;
    }
  }
  if (st == TRELK_DONE) {
    JEV_TRACE(ctx, 3, kWaitMsg, JEV_TRC_CLASS9, "msgq completions should be fired yld: %d\n", (int)*w.yld);
    return JEV_SUCC;
  }

  /* No client callback ran: the descriptors to poll. */
  for (uint32_t n = 0;; n++) {
    JEV_TRACE(ctx, 3, kWaitMsg, JEV_TRC_CLASS10, "msgq No completions should be fired\n%s", "");
    if (fdp3 == nullptr) break;
    if (n == kMaxFdRequests) {
      /* The transport kept finding work of its own: the client calls
       * again (the status of that work, done, is the answer). */
      JEV_TRACE(ctx, 3, kWaitMsg, JEV_TRC_CLASS9, "jev_wait_fds: %u drive calls without a client completion\n", n);
      return JEV_SUCC;
    }
    *numfds = 0;
    ctx->cbfired_jev_ctx = 0;
    l = {0, 0};
    st = jev_transport_call(ctx, &l, [&](trelk_ctx *lctx) {
      return lctx->trelk_wait_fds(ctx->lerr_jev_ctx, &l, lctx, 0, fdp1, fdp2, fdp3, fdp4, numfds, 0, 0);
    });
    if (st == TRELK_DONE && ctx->cbfired_jev_ctx == 0) continue;
    if (st == TRELK_DONE) {
      JEV_TRACE(ctx, 3, kWaitMsg, JEV_TRC_CLASS9, "completions in drive yld: %d\n", (int)*w.yld);
      break;
    }
    JEV_TRACE(ctx, 4, kWaitMsg, JEV_TRC_CLASS9, "No cmp in drive yld: %d numfd %d\n", (int)*w.yld, (int)*numfds);
    /* A failed request promises nothing: its failure is the answer. A
     * transport that asks to be retried owes the descriptors to poll. */
    if (st != TRELK_ERROR) JEV_ASSERT(ctx, *numfds, "NO FDS returned from drv after retry\n");
    break;
  }
  return wait_result(ctx, mrqs, st, l);
}

/* ------------------------------------------------------------------ */
/* jev_procfds                                                         */
/* ------------------------------------------------------------------ */

uint32_t jev_procfds(jev_ctx *handle, uint64_t a, uint64_t b, uint64_t c) {
  jev_ctx *ctx = jev_ctx_from_handle(handle);
  if (ctx == nullptr) return 0;
  /* The pass needs what the second stage builds, and a context being
   * closed or failed runs no client callback any more. */
  if (ctx->state_jev_ctx != FINITjevstate) {
    JEV_TRACE(ctx, 256, 0, JEV_TRC_CLASS9, "jev_procfds: CTX %p in state %u runs no pass\n", (void *)ctx,
              ctx->state_jev_ctx);
    return 0;
  }
  trelk_ctx *lctx = ctx->lctx_jev_ctx;
  if (jev_lctx_ok(lctx)) (void)lctx->trelk_procfds(lctx, a, b, c);
  uint8_t own_stop = 0;
  return jev_process_cqs(ctx, &own_stop);
}
