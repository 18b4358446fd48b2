// Transport stand-in: entry points.  Operations not yet carried by the wire
// answer TRELK_ERROR with TRELK_EINVAL.
#include "trelk/trelk.h"

#include <cstring>

namespace {

uint32_t fail(lrqs *rqs, trelk_err *err, const char *fn) {
  if (rqs) {
    rqs->status = TRELK_ERROR;
    rqs->err = TRELK_EINVAL;
  }
  if (err) {
    err->errnum_trelk_err = TRELK_EINVAL;
    std::strncpy(err->func_trelk_err, fn, sizeof err->func_trelk_err - 1);
    err->set_trelk_err = 1;
  }
  return TRELK_ERROR;
}

uint32_t s_cdel(trelk_err *err, trelk_ctx *ctx, uint64_t) {
  if (!trelk_ctx_ok(ctx)) return fail(nullptr, err, "trelk_cdel");
  ctx->magic_trelk_ctx = 0;
  return TRELK_DONE;
}
uint32_t s_pcreate(trelk_err *e, lrqs *r, trelk_ctx *, void *, void *, uint32_t, trelk_wscb_fn, void *, void *,
                   uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, trelkext *) {
  return fail(r, e, "trelk_pcreate");
}
uint32_t s_pdel(trelk_err *e, lrqs *r, trelk_ctx *, void *, trelkext *) { return fail(r, e, "trelk_pdel"); }
uint32_t s_umode(trelk_ctx *, void *) { return 0; }
uint32_t s_post_recv(trelk_err *e, lrqs *r, trelk_ctx *, void *, const trelk_vec *, uint32_t, uint32_t, uint32_t,
                     uint64_t, uint64_t, uint64_t) {
  return fail(r, e, "trelk_post_recv");
}
uint32_t s_reg(trelk_err *e, lrqs *r, trelk_ctx *, void *, void *, uint64_t, void *, uint32_t, uint64_t) {
  return fail(r, e, "trelk_reg");
}
uint32_t s_dereg(trelk_err *e, lrqs *r, trelk_ctx *, void *, void *, uint32_t, uint64_t) {
  return fail(r, e, "trelk_dereg");
}
uint32_t s_mod(trelk_err *e, lrqs *r, trelk_ctx *, void *, trelkext *) { return fail(r, e, "trelk_mod"); }
uint32_t s_send(trelk_err *e, lrqs *r, trelk_ctx *, void *, const void *, const trelk_vec *, uint32_t, uint64_t,
                uint32_t, uint32_t, uint64_t, uint64_t, void *, trelkext *) {
  return fail(r, e, "trelk_send");
}
uint32_t s_rdma(trelk_err *e, lrqs *r, trelk_ctx *, void *, const trelk_rdma_req *, trelkext *) {
  return fail(r, e, "trelk_rdma");
}
uint32_t s_atomic(trelk_err *e, lrqs *r, trelk_ctx *, void *, const trelk_atomic_req *, trelkext *) {
  return fail(r, e, "trelk_atomic");
}
uint32_t s_recv(trelk_err *e, lrqs *r, trelk_ctx *, void *, void *, const trelk_vec *, uint32_t, uint32_t *) {
  return fail(r, e, "trelk_recv");
}
uint32_t s_dispatch(trelk_err *, lrqs *, trelk_ctx *, void *, trelk_dispatch_fn, uint32_t) { return 0; }
uint32_t s_wait(trelk_err *e, lrqs *r, trelk_ctx *, uint32_t, uint32_t *, uint32_t *, uint64_t) {
  return fail(r, e, "trelk_wait");
}
uint32_t s_wait_cmpl(trelk_err *e, lrqs *r, trelk_ctx *, void *, uint64_t, uint64_t, uint32_t, uint64_t, uint64_t,
                     uint32_t, uint64_t, uint64_t, uint32_t *, uint64_t *, uint64_t, trelkext *) {
  return fail(r, e, "trelk_wait_cmpl");
}
uint32_t s_wait_fds(trelk_err *e, lrqs *r, trelk_ctx *, uint32_t, uint32_t, uint64_t, void *, uint32_t,
                    uint32_t *, uint64_t, uint64_t) {
  return fail(r, e, "trelk_wait_fds");
}
uint32_t s_procfds(trelk_ctx *, uint64_t, uint64_t, uint64_t) { return 0; }
uint32_t s_pause(trelk_ctx *, uint32_t) { return 1; }
uint32_t s_sends_pending(trelk_ctx *, void *) { return 0; }
uint32_t s_disconnect(trelk_err *e, lrqs *r, trelk_ctx *, void *, const void *, trelkext *) {
  return fail(r, e, "trelk_disconnect");
}

}  // namespace

extern "C" uint64_t trelk_sz(trelk_err *, const trelk_ctx *, uint32_t kind, uint64_t) {
  switch (kind) {
    case TRELK_SZ_CTX: return sizeof(trelk_ctx);
    case TRELK_SZ_PORT: return TRELK_PORT_SIZE;
    case TRELK_SZ_PID: return TRELK_PID_SIZE;
    case TRELK_SZ_KEY: return TRELK_KEY_SIZE;
    case TRELK_SZ_PORTMD: return TRELK_PORTMD_SIZE;
    default: return 0;
  }
}

extern "C" uint32_t trelk_qry(trelk_err *err, trelk_ctx *, uint32_t, uint32_t code, void *answer, trelkext *) {
  if (!answer) return fail(nullptr, err, "trelk_qry");
  if (code == TRELK_QRY_VERSION) {
    uint64_t v = TRELK_VERSION_WORD;
    std::memcpy(answer, &v, 8);
    return TRELK_DONE;
  }
  return fail(nullptr, err, "trelk_qry");
}

extern "C" uint32_t trelk_cini(trelk_err *err, void *mem, const trelk_cini_args *, trelkext *) {
  if (!mem) return fail(nullptr, err, "trelk_cini");
  trelk_ctx *c = static_cast<trelk_ctx *>(mem);
  std::memset(c, 0, sizeof *c);
  c->magic_trelk_ctx = TRELK_CTX_MAGIC;
  c->version_trelk_ctx = TRELK_CTX_VERSION;
  c->trelk_cdel = s_cdel;
  c->trelk_pcreate = s_pcreate;
  c->trelk_pdel = s_pdel;
  c->trelk_port_umode = s_umode;
  c->trelk_post_recv = s_post_recv;
  c->trelk_reg = s_reg;
  c->trelk_dereg = s_dereg;
  c->trelk_mod = s_mod;
  c->trelk_send = s_send;
  c->trelk_rdma = s_rdma;
  c->trelk_atomic = s_atomic;
  c->trelk_recv = s_recv;
  c->trelk_dispatch = s_dispatch;
  c->trelk_wait = s_wait;
  c->trelk_wait_cmpl = s_wait_cmpl;
  c->trelk_wait_fds = s_wait_fds;
  c->trelk_procfds = s_procfds;
  c->trelk_pause = s_pause;
  c->trelk_sends_pending = s_sends_pending;
  c->trelk_disconnect = s_disconnect;
  return TRELK_DONE;
}

extern "C" uint32_t trelk_get_port_attr(trelk_err *e, lrqs *r, void *, uint64_t, uint64_t, uint64_t, uint64_t) {
  return fail(r, e, "trelk_get_port_attr");
}
extern "C" uint32_t trelk_set_port_attr(trelk_err *e, lrqs *r, void *, uint64_t, uint64_t, uint64_t, uint32_t,
                                        uint64_t) {
  return fail(r, e, "trelk_set_port_attr");
}
extern "C" uint32_t trelk_get_pid_for_bid(trelk_err *e, lrqs *r, trelk_ctx *, const void *, const void **) {
  return fail(r, e, "trelk_get_pid_for_bid");
}
extern "C" trelk_ncq *trelk_alloc_ncq(trelk_ctx *, lrqs *r, const char *, uint64_t, uint64_t) {
  fail(r, nullptr, "trelk_alloc_ncq");
  return nullptr;
}
extern "C" uint32_t trelk_dealloc_ncq(trelk_ctx *, lrqs *r, trelk_ncq *, uint64_t) {
  return fail(r, nullptr, "trelk_dealloc_ncq");
}
extern "C" uint32_t trelk_poll_ncq(trelk_ctx *, trelk_ncq *, trelk_notify *, uint32_t) { return 0; }
extern "C" uint32_t trelk_iter_ncq(trelk_ctx *, trelk_ncq *, trelk_iter_fn, void *) { return 0; }
extern "C" uint32_t trelk_setopt(trelk_ctx *, lrqs *r, uint32_t, const void *, uint64_t) {
  return fail(r, nullptr, "trelk_setopt");
}
extern "C" uint32_t trelk_getopt(trelk_ctx *, lrqs *r, uint32_t, void *, uint64_t) {
  return fail(r, nullptr, "trelk_getopt");
}

extern "C" uint32_t trelk_dlsym(trelk_err *err, trelk_ctx *, const char *name, void **out, uint64_t) {
  static const struct {
    const char *name;
    void *fn;
  } table[] = {
      {"trelk_get_horvu_ctxt", reinterpret_cast<void *>(&trelk_get_horvu_ctxt)},
      {"trelk_get_horvu_mem_ctxt", reinterpret_cast<void *>(&trelk_get_horvu_mem_ctxt)},
      {"trelk_get_port_attr", reinterpret_cast<void *>(&trelk_get_port_attr)},
      {"trelk_set_port_attr", reinterpret_cast<void *>(&trelk_set_port_attr)},
      {"trelk_get_pid_for_bid", reinterpret_cast<void *>(&trelk_get_pid_for_bid)},
      {"trelk_alloc_ncq", reinterpret_cast<void *>(&trelk_alloc_ncq)},
      {"trelk_dealloc_ncq", reinterpret_cast<void *>(&trelk_dealloc_ncq)},
      {"trelk_poll_ncq", reinterpret_cast<void *>(&trelk_poll_ncq)},
      {"trelk_iter_ncq", reinterpret_cast<void *>(&trelk_iter_ncq)},
      {"trelk_setopt", reinterpret_cast<void *>(&trelk_setopt)},
      {"trelk_getopt", reinterpret_cast<void *>(&trelk_getopt)},
  };
  if (!name || !out) return fail(nullptr, err, "trelk_dlsym");
  for (const auto &t : table)
    if (std::strcmp(t.name, name) == 0) {
      *out = t.fn;
      return TRELK_DONE;
    }
  return fail(nullptr, err, "trelk_dlsym");
}
