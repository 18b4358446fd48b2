// The transport context: the imported functions (sizes, queries, context
// creation, entry points by name), options, notification queues, port
// attributes, peer ids and the modify request.
#include "tk_internal.h"
#if TRELK_WITH_UCX
#include "tk_ucx_rma.h"
#endif

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace tk {

// Callers return this result directly, so it passes status back unchanged. Either record may be
// null and is then skipped. errno is set only for TRELK_ERROR, so a retry or another status leaves
// it alone.
uint32_t fail(trelk_err *err, lrqs *rqs, uint32_t status, uint32_t e, int syserr, const char *fn, const char *fmt,
              ...) {
  if (rqs) {
    rqs->status = status;
    rqs->err = e;
  }
  if (err) {
    err->errnum_trelk_err = e;
    err->syserr_trelk_err = static_cast<uint32_t>(syserr);
    size_t n = std::strlen(fn);
    // A name too long for the field is cut so that the terminating zero still fits.
    if (n >= sizeof err->func_trelk_err) n = sizeof err->func_trelk_err - 1;
    std::memcpy(err->func_trelk_err, fn, n);
    err->func_trelk_err[n] = 0;
    err->line_trelk_err = 0;
    if (status == TRELK_RETRY) {
      // Retry answers come in loops that poll: no formatting for them.
      std::memcpy(err->text_trelk_err, "retry", 6);
    } else {
      va_list ap;
      va_start(ap, fmt);
      std::vsnprintf(err->text_trelk_err, sizeof err->text_trelk_err, fmt, ap);
      va_end(ap);
    }
    err->set_trelk_err = 1;
  }
  if (status == TRELK_ERROR) {
    // A system error from the caller wins; otherwise one is derived from e, so TRELK_EPEERDOWN
    // with syserr 0 becomes ECONNRESET and a code not listed becomes EINVAL. This comes after the
    // formatting, which may itself change errno.
    int se = syserr;
    if (!se) {
      switch (e) {
        case TRELK_E2BIG: se = E2BIG; break;
        case TRELK_ENOMEM: se = ENOMEM; break;
        case TRELK_ENOENT: se = ENOENT; break;
        case TRELK_EPERM: se = EPERM; break;
        case TRELK_EPEERDOWN: se = ECONNRESET; break;
        case TRELK_ECONNREFUSED: se = ECONNREFUSED; break;
        case TRELK_EBADKEY: se = EFAULT; break;
        default: se = EINVAL; break;
      }
    }
    errno = se;
  }
  return status;
}

std::string ext_str(const trelkext *e) {
  std::string s = "[";
  // The limit of 32 records ends the walk even if the chain loops back on itself. Two records of
  // types 1 and 3 give a text such as "[1/0/2,3/1/0]", and a null chain gives "[]".
  for (int i = 0; e && i < 32; e = e->next_trelkext, i++) {
    char b[48];
    std::snprintf(b, sizeof b, "%s%u/%u/%u", i ? "," : "", e->type_trelkext, e->rev1_trelkext, e->rev2_trelkext);
    s += b;
  }
  return s + "]";
}

const trelkext *ext_find(const trelkext *e, uint32_t type, uint32_t rev1) {
  // Records with version 0 are passed over. rev1 counts only for type 1; for other types the first
  // record of the type matches whatever its revision, which is why callers pass 0. The bound of 64
  // ends a chain that loops.
  for (int i = 0; e && i < 64; e = e->next_trelkext, i++)
    if (e->version_trelkext != 0 && e->type_trelkext == type && (type != 1 || e->rev1_trelkext == rev1)) return e;
  return nullptr;
}

// The argument has two forms: up to 0xffff it is the length itself, and above that it is the
// address of a 32-bit length. So 16 means 16, while 0x10000 would be read as a pointer and must
// point at four readable bytes.
uint32_t opt_len(uint64_t len) {
  if (len <= 0xffff) return static_cast<uint32_t>(len);
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const void *>(static_cast<uintptr_t>(len)), sizeof v);
  return v;
}

// The handle is only compared with the context's queues and not read through, so a pointer to a
// deleted queue is answered with null as long as no listed queue has that address.
Ncq *ncq_of(Ctx *c, trelk_ncq *q) {
  if (!c || !q) return nullptr;
  for (Ncq *n : c->ncqs)
    if (reinterpret_cast<trelk_ncq *>(n) == q) return n;
  return nullptr;
}

// Sequence numbers rise in queue order, which the binary search in trelk_iter_ncq depends on. The
// null port keeps trelk_dealloc_ncq from taking this entry off c->straight, which was not raised
// for it.
void ncq_push(Ctx *c, Ncq *q, const trelk_notify &n) {
  NcqEntry &e = q->q.push_back_slot();
  e.n = n;
  e.seq = q->next_seq++;
  e.epoch = 0;
  e.port = nullptr;
  q->count = static_cast<uint32_t>(q->q.size());
  c->queued = true;
}

// Reserves an entry in the port's send queue and returns its notification unwritten, so the caller
// has to fill it in before the queue is polled. p->scq must be set, as it is not tested here. The
// epoch and port recorded let trelk_dealloc_ncq recognise entries still counted in c->straight.
trelk_notify &straight_slot(Ctx *c, Port *p, const trelk_pid &peer) {
  Ncq *q = p->scq;
  NcqEntry &e = q->q.push_back_slot();
  e.seq = q->next_seq++;
  e.epoch = c->epoch;
  e.port = p;
  e.peer = peer;
  q->count = static_cast<uint32_t>(q->q.size());
  c->queued = true;
  c->straight++;
  return e.n;
}

void trace(Ctx *c, const char *fmt, ...) {
  // Nothing is formatted unless there is a trace function, the level is at least 1 and the lowest
  // flag bit is set. A longer text is cut to 511 characters by the buffer.
  if (!c || !c->trace || c->trclevel < 1 || !(c->trcflags & 1)) return;
  char b[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  c->trace(c->logarg, "TRELK: %s", b);
}

#if TRELK_WITH_UCX
Wire &wire() { return road_wire(); }
#else
// Without UCX there is just the shared memory wire, and every peer is taken to be on this host.
Wire &wire() { return shm_wire(); }
bool on_other_host(const trelk_pid &) { return false; }
#endif

}  // namespace tk

using namespace tk;

namespace {

uint32_t t_cdel(trelk_err *err, trelk_ctx *pc, uint64_t) {
  uint32_t ie = 0;
  Ctx *c = ctx_of(pc);
  if (!c) return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_cdel", "bad transport context %p", (void *)pc);
  if (int st = STUB_INSTR_E("trelk.cdel", &ie, "ctx=%p", (void *)pc))
    return fail(err, nullptr, static_cast<uint32_t>(st), ie, 0, "trelk_cdel", "injected");
  // A callback runs on top of a call that still uses c, so freeing c here would leave that outer
  // call with a dangling pointer when the callback returns.
  if (c->depth > 0)
    return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_cdel",
                "context %p is inside one of its own calls (a callback may not delete it)", (void *)pc);
#if TRELK_WITH_UCX
  // Operations to other hosts still use the caller's vectors: they end (or
  // are ended) before the context goes, so that no buffer the caller frees
  // after this call is read or written.
  if (!rma_ctx_gone(c)) trace(c, "trelk_cdel: operations to another host did not end; their owners were dropped");
#endif
  // Nothing is called back from here: what was still in flight is dropped.
  c->pending.clear();
  c->nfy = nullptr;
  while (!c->ports.empty()) port_destroy(c, c->ports.back());
  reap(c);
  // The registrations the context still owns are given up here. Only an odd generation is passed
  // to reg_free, along with the value just read; an id whose generation is even is skipped.
  for (uint32_t id : c->regs) {
    Proc &p = proc();
    if (p.seg && id < kMaxRegs) {
      uint64_t g = p.seg->regs[id].gen.load();
      if (g & 1) reg_free(id, g);
    }
  }
  // The queues go after the ports, because ports hold plain pointers to them in scq and rcq.
  for (Ncq *q : c->ncqs) {
    q->magic = 0;
    delete q;
  }
  if (c->epfd >= 0) ::close(c->epfd);
  if (c->evfd >= 0) ::close(c->evfd);
  seg_held_release(&c->keyseg);
  // Only c is freed, since the public record lies in memory the caller gave to trelk_cini. Its
  // pointer and magic are cleared so that it no longer leads to the freed context.
  c->magic = 0;
  delete c;
  pc->impl_trelk_ctx = nullptr;
  pc->magic_trelk_ctx = 0;
  return TRELK_DONE;
}

}  // namespace

// ---- imported functions ---------------------------------------------------

extern "C" uint64_t trelk_sz(trelk_err *err, const trelk_ctx *ctx, uint32_t kind, uint64_t) {
  (void)ctx;
  // 0 is the failure answer here, both for an injected failure and for an unknown kind, as there
  // is no status to return.
  if (STUB_INSTR("trelk.sz", "ctx=%p kind=%u", (const void *)ctx, kind)) return 0;
  switch (kind) {
    case TRELK_SZ_CTX: return sizeof(trelk_ctx);
    case TRELK_SZ_PORT: return TRELK_PORT_SIZE;
    case TRELK_SZ_PID: return TRELK_PID_SIZE;
    case TRELK_SZ_KEY: return TRELK_KEY_SIZE;
    case TRELK_SZ_PORTMD: return TRELK_PORTMD_SIZE;
    default: fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_sz", "unknown size kind %u", kind); return 0;
  }
}

namespace {

// Copied bytewise, so answer areas and offsets within them need no alignment.
void put_u64(void *p, uint64_t v) { std::memcpy(p, &v, 8); }
// Only the low 32 bits are stored and exactly four bytes are written, so whatever follows them in
// the caller's area keeps its content.
void put_u32(void *p, uint64_t v) {
  uint32_t w = static_cast<uint32_t>(v);
  std::memcpy(p, &w, 4);
}

}  // namespace

extern "C" uint32_t trelk_qry(trelk_err *err, trelk_ctx *pc, uint32_t trans, uint32_t code, void *answer,
                              trelkext *attr) {
  // The entry points below share this opening: a nonzero st ends the call with st as its status
  // and ie as its error, before the arguments are checked. The arguments are formatted for it
  // first, so the expressions passed have to cope with null.
  uint32_t ie = 0;
  if (int st = STUB_INSTR_E("trelk.qry", &ie, "ctx=%p trans=%u code=%u ext=%s", (void *)pc, trans, code,
                            ext_str(attr).c_str()))
    return fail(err, nullptr, static_cast<uint32_t>(st), ie, 0, "trelk_qry", "injected");
  if (!answer) return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_qry", "no answer area");
  // The context may be null for most codes, but one that is given must be valid. No size comes
  // with the answer area, so the caller must provide what the code writes: 4 bytes for the
  // version, 8 for the connection data limit, 24 for the port capabilities.
  if (pc && !ctx_of(pc)) return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_qry", "bad context");
  switch (code) {
    case TRELK_QRY_VERSION:
      put_u32(answer, static_cast<uint64_t>(knob("trelk.version", TRELK_VERSION_WORD)));
      return TRELK_DONE;
    case TRELK_QRY_TRANS:
      put_u32(answer, static_cast<uint64_t>(knob("trelk.trans", TRELK_TRANS_DEFAULT)));
      return TRELK_DONE;
    case TRELK_QRY_CONNDATA: {
      int64_t v = knob("trelk.conndata_max", TRELK_MAX_CONNDATA);
      // A knob set below zero stands for a transport without connection data. It is answered with
      // an error, because the cast to unsigned would turn -1 into a huge limit.
      if (v < 0) return fail(err, nullptr, TRELK_ERROR, TRELK_ENOENT, 0, "trelk_qry", "no connection data");
      put_u64(answer, static_cast<uint64_t>(v));
      return TRELK_DONE;
    }
    case TRELK_QRY_PORTTRANS: {
      Ctx *c = ctx_of(pc);
      const trelkext *r = ext_find(attr, TRELKEXT_PORTATTR_TYPE, 0);
      if (!c || !r || !r->payload_trelkext)
        return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_qry", "port query needs a port record");
      // The payload points at a variable holding the port's address, so one more level is read
      // before port_of checks that the port belongs to this context.
      void *port;
      std::memcpy(&port, r->payload_trelkext, sizeof port);
      Port *p = port_of(c, port);
      if (!p) return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_qry", "not a port of the context");
      put_u32(answer, static_cast<uint64_t>(knob("trelk.port_trans", p->trans)));
      return TRELK_DONE;
    }
    case TRELK_QRY_TRANSCTX:
    case TRELK_QRY_TRANSKEY:
    case TRELK_QRY_IBDEVCTX: {
      uint8_t a[24] = {};
      // The answer repeats the code in the first 8 bytes and trans in the next 8; the last 8 stay
      // zero from the initialiser.
      put_u64(a, code);
      put_u64(a + 8, trans);
      std::memcpy(answer, a, sizeof a);
      return TRELK_DONE;
    }
    case TRELK_QRY_PORTCAPS: {
      uint8_t a[24] = {};
      put_u64(a, 1);
      // RDMA read, write, gather, atomics and messages.
      put_u64(a + 8, static_cast<uint64_t>(knob("trelk.caps", 0x1f)));
      // The vector limit is a 32-bit value at offset 16, so bytes 20 to 23 of the answer stay
      // zero.
      uint32_t v = TRELK_MAX_VECS;
      std::memcpy(a + 16, &v, 4);
      std::memcpy(answer, a, sizeof a);
      return TRELK_DONE;
    }
    case TRELK_QRY_NAMEIP: {
      const trelkext *r = ext_find(attr, TRELKEXT_PIDREF_TYPE, 0);
      const trelk_pid *pid = nullptr;
      if (r && r->payload_trelkext) std::memcpy(&pid, r->payload_trelkext, sizeof pid);
      if (!pid || !pid_valid(pid))
        return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_qry", "name query needs a port id");
      put_u32(answer, 0x7f000001u);
      return TRELK_DONE;
    }
    // Succeeds without writing to the answer area, so the caller finds there what it put in
    // before.
    case TRELK_QRY_TRCCFG: return TRELK_DONE;
    default: return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_qry", "unknown query code %u", code);
  }
}

extern "C" uint32_t trelk_cini(trelk_err *err, void *mem, const trelk_cini_args *args, trelkext *ext) {
  uint32_t ie = 0;
  if (int st = STUB_INSTR_E("trelk.cini", &ie, "mem=%p args=%p flags=0x%llx level=%u ext=%s", mem, (const void *)args,
                            args ? static_cast<unsigned long long>(args->flags_trelk_cini_args) : 0ull,
                            args ? args->trclevel_trelk_cini_args : 0u, ext_str(ext).c_str()))
    return fail(err, nullptr, static_cast<uint32_t>(st), ie, 0, "trelk_cini", "injected");
  if (!mem) return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_cini", "no context memory");
  // A size of 0 is let through as unstated; any other size must cover the whole record, since the
  // fields are read without further size checks.
  if (args && args->size_trelk_cini_args != 0 && args->size_trelk_cini_args < sizeof(trelk_cini_args))
    return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_cini", "argument record of %u bytes",
                args->size_trelk_cini_args);
  const trelk_peeridopts *po = args ? args->peerid_trelk_cini_args : nullptr;
  // The arguments are all checked before the context is allocated, so these early returns have
  // nothing to release.
  if (po && po->len_trelk_peeridopts > TRELK_MAX_CONNDATA)
    return fail(err, nullptr, TRELK_ERROR, TRELK_E2BIG, 0, "trelk_cini", "connection data of %llu bytes",
                static_cast<unsigned long long>(po->len_trelk_peeridopts));
  if (po && po->len_trelk_peeridopts && !po->cd_trelk_peeridopts)
    return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_cini", "connection data missing");
  if (proc().seg == nullptr)
    return fail(err, nullptr, TRELK_ERROR, TRELK_ENOMEM, errno, "trelk_cini", "no registration segment");
  Ctx *c = new (std::nothrow) Ctx;
  if (!c) return fail(err, nullptr, TRELK_ERROR, TRELK_ENOMEM, ENOMEM, "trelk_cini", "out of memory");
  c->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  c->evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (c->epfd < 0 || c->evfd < 0) {
    // Saved first, because close and delete may change errno before it is reported. Either
    // descriptor may be the one that failed, so each is closed only if it was opened.
    int e = errno;
    if (c->epfd >= 0) ::close(c->epfd);
    if (c->evfd >= 0) ::close(c->evfd);
    delete c;
    return fail(err, nullptr, TRELK_ERROR, TRELK_EIO, e, "trelk_cini", "epoll: %s", std::strerror(e));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // An event on the eventfd carries a null pointer, so code that reads events from this epoll set
  // must test the pointer before using it.
  ev.data.ptr = nullptr;
  ::epoll_ctl(c->epfd, EPOLL_CTL_ADD, c->evfd, &ev);
  if (args) {
    if (args->log_trelk_cini_args) {
      c->trace = args->log_trelk_cini_args->trace_trelk_log_rec;
      c->alert = args->log_trelk_cini_args->alert_trelk_log_rec;
    }
    c->logarg = reinterpret_cast<void *>(static_cast<uintptr_t>(args->logarg_trelk_cini_args));
    c->trclevel = args->trclevel_trelk_cini_args;
    c->trcflags = args->trcflags_trelk_cini_args;
    // The connection data is copied, so the caller may free its buffer after this call. The accept
    // function and the log argument are kept as given and have to stay valid while the context
    // uses them.
    if (po) {
      c->accept = po->accept_trelk_peeridopts;
      if (po->len_trelk_peeridopts) {
        const uint8_t *d = static_cast<const uint8_t *>(po->cd_trelk_peeridopts);
        c->conndata.assign(d, d + po->len_trelk_peeridopts);
      }
    }
  }
  trelk_ctx *pc = static_cast<trelk_ctx *>(mem);
  // mem must hold at least the size trelk_sz reports for TRELK_SZ_CTX, and its old content is
  // lost. Clearing comes before the fields and entry points are filled in, and the magic is
  // written last, once the record is complete.
  std::memset(pc, 0, sizeof *pc);
  c->magic = kCtxMagic;
  c->pub = pc;
  c->serial = next_ctx_serial();
  pc->impl_trelk_ctx = c;
  pc->serial_trelk_ctx = c->serial;
  pc->trelk_cdel = t_cdel;
  install_port_ops(pc);
  pc->version_trelk_ctx = TRELK_CTX_VERSION;
  pc->magic_trelk_ctx = TRELK_CTX_MAGIC;
  return TRELK_DONE;
}

// ---- options -----------------------------------------------------------------

extern "C" uint32_t trelk_setopt(trelk_ctx *pc, lrqs *rqs, uint32_t opt, const void *value, uint64_t len) {
  uint32_t ie = 0;
  // Worked out ahead of the checks because the instrumentation reports it. A null value is refused
  // further down, so in that case a large len is not followed as an address.
  uint32_t l = (len > 0xffff && !value) ? 0 : opt_len(len);
  if (int st = STUB_INSTR_E("trelk.setopt", &ie, "ctx=%p opt=%u len=%u", (void *)pc, opt, l))
    return fail(nullptr, rqs, static_cast<uint32_t>(st), ie, 0, "trelk_setopt", "injected");
  Ctx *c = ctx_of(pc);
  if (!c) return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "bad context");
  if (!value) return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "no value");
  switch (opt) {
    case TRELK_OPT_NFYCB: {
      if (l != 16) return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "length %u", l);
      // The value is two pointers side by side, the function in bytes 0 to 7 and its argument in
      // bytes 8 to 15. A context holds one callback, so setting another replaces the first.
      trelk_nfy_fn fn;
      void *arg;
      std::memcpy(&fn, value, 8);
      std::memcpy(&arg, static_cast<const char *>(value) + 8, 8);
      if (!fn) return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "no callback");
      c->nfy = fn;
      c->nfy_arg = arg;
      return ok(rqs);
    }
    case TRELK_OPT_NFYCB_DEL: {
      if (l != 8) return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "length %u", l);
      void *arg;
      std::memcpy(&arg, value, 8);
      // The argument identifies the callback to remove. If another callback has taken its place
      // with a different argument, the request fails and the newer one stays.
      if (!c->nfy || c->nfy_arg != arg)
        return fail(nullptr, rqs, TRELK_ERROR, TRELK_ENOENT, 0, "trelk_setopt", "no such callback");
      c->nfy = nullptr;
      c->nfy_arg = nullptr;
      return ok(rqs);
    }
    case TRELK_OPT_METAFDS: {
      if (l != 8) return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "length %u", l);
      uint64_t v;
      std::memcpy(&v, value, 8);
      if (v != 1 && v != 2)
        return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "value %llu",
                    static_cast<unsigned long long>(v));
      c->metafds = v;
      return ok(rqs);
    }
    case TRELK_OPT_KEYATTR: {
      if (l != 32) return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "length %u", l);
      // Bytes 0 to 7 are the port and 8 to 15 the address of the key; the other 16 are stored
      // without a check. All 32 are kept as they came, so the context holds the key's address and
      // not a copy of the key.
      void *port;
      const trelk_key *k;
      std::memcpy(&port, value, 8);
      std::memcpy(&k, static_cast<const char *>(value) + 8, 8);
      if (!port_of(c, port) || !k || k->magic_trelk_key != TRELK_KEY_MAGIC)
        return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "bad port or key");
      std::memcpy(c->keyattr, value, 32);
      return ok(rqs);
    }
    default: return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_setopt", "unknown option %u", opt);
  }
}

extern "C" uint32_t trelk_getopt(trelk_ctx *pc, lrqs *rqs, uint32_t opt, void *value, uint64_t len) {
  uint32_t ie = 0;
  uint32_t l = (len > 0xffff && !value) ? 0 : opt_len(len);
  if (int st = STUB_INSTR_E("trelk.getopt", &ie, "ctx=%p opt=%u len=%u", (void *)pc, opt, l))
    return fail(nullptr, rqs, static_cast<uint32_t>(st), ie, 0, "trelk_getopt", "injected");
  Ctx *c = ctx_of(pc);
  if (!c || !value) return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_getopt", "bad argument");
  // The length must be exact, so a larger buffer is refused as well. A wrong one breaks out to the
  // shared error after the switch, with value left unwritten.
  switch (opt) {
    case TRELK_OPT_NFYCB:
      if (l != 16) break;
      std::memcpy(value, &c->nfy, 8);
      std::memcpy(static_cast<char *>(value) + 8, &c->nfy_arg, 8);
      return ok(rqs);
    case TRELK_OPT_METAFDS:
      if (l != 8) break;
      std::memcpy(value, &c->metafds, 8);
      return ok(rqs);
    case TRELK_OPT_KEYATTR:
      if (l != 32) break;
      std::memcpy(value, c->keyattr, 32);
      return ok(rqs);
    default: return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_getopt", "unknown option %u", opt);
  }
  return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_getopt", "length %u", l);
}

// ---- notification queues ----------------------------------------------------

extern "C" trelk_ncq *trelk_alloc_ncq(trelk_ctx *pc, lrqs *rqs, const char *name, uint64_t, uint64_t) {
  uint32_t ie = 0;
  if (int st = STUB_INSTR_E("trelk.alloc_ncq", &ie, "ctx=%p name=%s", (void *)pc, name ? name : "(null)")) {
    fail(nullptr, rqs, static_cast<uint32_t>(st), ie, 0, "trelk_alloc_ncq", "injected");
    return nullptr;
  }
  Ctx *c = ctx_of(pc);
  if (!c) {
    fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_alloc_ncq", "bad context");
    return nullptr;
  }
  Ncq *q = new (std::nothrow) Ncq;
  if (!q) {
    fail(nullptr, rqs, TRELK_ERROR, TRELK_ENOMEM, ENOMEM, "trelk_alloc_ncq", "out of memory");
    return nullptr;
  }
  q->magic = kNcqMagic;
  q->count = 0;
  q->ctx = c;
  q->name = name ? name : "";
  // The context owns the queue from here on: trelk_dealloc_ncq frees it, or trelk_cdel does. The
  // handle given out is the queue's own address, which ncq_of looks for in this list.
  c->ncqs.push_back(q);
  ok(rqs);
  return reinterpret_cast<trelk_ncq *>(q);
}

extern "C" uint32_t trelk_dealloc_ncq(trelk_ctx *pc, lrqs *rqs, trelk_ncq *pq, uint64_t) {
  uint32_t ie = 0;
  if (int st = STUB_INSTR_E("trelk.dealloc_ncq", &ie, "ctx=%p ncq=%p", (void *)pc, (void *)pq))
    return fail(nullptr, rqs, static_cast<uint32_t>(st), ie, 0, "trelk_dealloc_ncq", "injected");
  Ctx *c = ctx_of(pc);
  Ncq *q = ncq_of(c, pq);
  if (!q) return fail(nullptr, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_dealloc_ncq", "bad queue");
  // Ports may still name this queue for sends or receives, so their pointers are cleared before it
  // is deleted.
  for (Port *p : c->ports) {
    if (p->scq == q) p->scq = nullptr;
    if (p->rcq == q) p->rcq = nullptr;
  }
  // Its completions still in flight go with it.
  for (const NcqEntry &e : q->q)
    if (e.epoch == c->epoch && e.port) c->straight--;
  // The search cannot miss, since ncq_of has just found q in this same list.
  c->ncqs.erase(std::find(c->ncqs.begin(), c->ncqs.end(), q));
  q->magic = 0;
  delete q;
  return ok(rqs);
}

extern "C" uint32_t trelk_poll_ncq(trelk_ctx *pc, trelk_ncq *pq, trelk_notify *out, uint32_t max) {
  if (STUB_INSTR("trelk.poll_ncq", "ctx=%p ncq=%p max=%u", (void *)pc, (void *)pq, max)) return 0;
  Ctx *c = ctx_of(pc);
  Ncq *q = ncq_of(c, pq);
  if (!q || !out) return 0;
  // A caller asking for more than the limit gets at most the limit, so a full batch does not mean
  // the queue is empty. A result of 0 can mean an empty queue as well as a bad context, queue or
  // output.
  if (max > TRELK_NCQ_POLL_MAX) max = TRELK_NCQ_POLL_MAX;
  uint32_t n = 0;
  while (n < max && !q->q.empty()) {
    out[n++] = q->q.front().n;
    q->q.pop_front();
  }
  q->count = static_cast<uint32_t>(q->q.size());
  c->delivered += n;
  return n;
}

extern "C" uint32_t trelk_iter_ncq(trelk_ctx *pc, trelk_ncq *pq, trelk_iter_fn fn, void *arg) {
  if (STUB_INSTR("trelk.iter_ncq", "ctx=%p ncq=%p", (void *)pc, (void *)pq)) return 0;
  Ctx *c = ctx_of(pc);
  Ncq *q = ncq_of(c, pq);
  if (!q || !fn) return 0;
  // Walk what is queued now, in order; what callbacks queue meanwhile is left
  // for a later walk. The entry in hand is out of the queue while its
  // callback runs, and every other entry stays in it, so a walk started from
  // inside a callback (a queue deleted from another queue's callback drains
  // its completions) sees exactly what this walk has not handed out yet.
  const uint64_t limit = q->next_seq;
  // Moves past every entry handed out, including those the callback keeps, so an entry put back is
  // not offered again in the same walk.
  uint64_t last = 0;
  uint32_t consumed = 0;
  bool stop = false;
  // The index of the first entry queued after seq (entries are in seq order).
  auto after = [&](uint64_t seq) {
    // Binary search for the first larger sequence number. With entries 3, 5, 8 and seq 5, the
    // middle entry 5 moves lo to 2, then 8 moves hi to 2, and the answer is index 2. For seq 8 the
    // answer is 3, the queue's size, meaning nothing follows.
    size_t lo = 0, hi = q->q.size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if (q->q[mid].seq <= seq)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  };
  while (!stop) {
    // The position is searched anew each time round, because the callback may have added or
    // drained entries and an index kept from before would be off.
    size_t at = after(last);
    if (at == q->q.size() || q->q[at].seq >= limit) break;
    // A copy, so that the notification passed to the callback stays valid however the queue
    // changes, or even if it is deleted, while the callback runs.
    NcqEntry e = q->q[at];
    q->q.erase(at);
    last = e.seq;
    // The one added is the entry in hand: it is out of the queue but not yet consumed, so the
    // count still includes it during the callback.
    q->count = static_cast<uint32_t>(q->q.size() + 1);
    uint32_t r = fn(pq, &e.n, arg);
    // The callback may have deleted the queue or the context.
    if (ctx_of(pc) != c || ncq_of(c, pq) != q) return consumed + (r == 1 ? 0 : 1);
    // An answer of 1 keeps the entry and the walk goes on; 0 consumes it and goes on; anything
    // else consumes it and ends the walk.
    if (r == 1) {
      q->q.insert(after(e.seq), e);  // back in its place
    } else {
      consumed++;
      if (r != 0) stop = true;
    }
  }
  // Drops the extra one that stood for the entry in hand. This is reached only while the queue and
  // the context still exist; the early return above touches neither.
  q->count = static_cast<uint32_t>(q->q.size());
  c->delivered += consumed;
  return consumed;
}

// ---- port attributes, peer ids ---------------------------------------------

namespace {

// Finds a port without knowing its context. Both magics must match and the port must point back to
// this very object, so a bytewise copy of a port object is refused. The object is read to find
// this out, so port must be null or readable memory.
Port *any_port(void *port) {
  trelk_port *o = static_cast<trelk_port *>(port);
  if (!o || o->magic_trelk_port != kPortMagic) return nullptr;
  Port *p = static_cast<Port *>(o->impl_trelk_port);
  if (!p || p->magic != kPortMagic || p->obj != o) return nullptr;
  return p;
}

}  // namespace

extern "C" uint32_t trelk_get_port_attr(trelk_err *err, lrqs *rqs, void *port, uint64_t attr1, uint64_t attr2,
                                        uint64_t attr3, uint64_t) {
  uint32_t ie = 0;
  if (int st = STUB_INSTR_E("trelk.get_port_attr", &ie, "port=%p a1=%llu a2=0x%llx a3=0x%llx", port,
                            (unsigned long long)attr1, (unsigned long long)attr2, (unsigned long long)attr3))
    return fail(err, rqs, static_cast<uint32_t>(st), ie, 0, "trelk_get_port_attr", "injected");
  Port *p = any_port(port);
  if (!p) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_get_port_attr", "bad port");
  // For a query attr2 is the address of the answer, and 8 bytes are written there whichever
  // attribute is asked for.
  uint64_t *out = reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(attr2));
  if (!out) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_get_port_attr", "no answer area");
  uint64_t v;
  switch (attr1) {
    case TRELK_PATTR_COOKIE: v = reinterpret_cast<uintptr_t>(p->cookie); break;
    case TRELK_PATTR_USER: v = p->user; break;
    case TRELK_PATTR_PENDING: v = p->ctx->pub->trelk_sends_pending(p->ctx->pub, port); break;
    case TRELK_PATTR_POSTED: v = p->posted.size(); break;
    default:
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_get_port_attr", "unknown attribute %llu",
                  (unsigned long long)attr1);
  }
  std::memcpy(out, &v, 8);
  return ok(rqs);
}

extern "C" uint32_t trelk_set_port_attr(trelk_err *err, lrqs *rqs, void *port, uint64_t attr1, uint64_t attr2,
                                        uint64_t attr3, uint32_t flags, uint64_t) {
  uint32_t ie = 0;
  if (int st = STUB_INSTR_E("trelk.set_port_attr", &ie, "port=%p a1=%llu a2=0x%llx a3=0x%llx flags=%u", port,
                            (unsigned long long)attr1, (unsigned long long)attr2, (unsigned long long)attr3, flags))
    return fail(err, rqs, static_cast<uint32_t>(st), ie, 0, "trelk_set_port_attr", "injected");
  Port *p = any_port(port);
  if (!p) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_set_port_attr", "bad port");
  // Flag values 0 to 7 are accepted; 8 and above are refused before anything is changed.
  if (flags & ~7u) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_set_port_attr", "flags 0x%x", flags);
  switch (attr1) {
    // Here attr2 is the new value itself, not an address as in trelk_get_port_attr.
    case TRELK_PATTR_COOKIE: p->cookie = reinterpret_cast<void *>(static_cast<uintptr_t>(attr2)); break;
    case TRELK_PATTR_USER: p->user = attr2; break;
    default:
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_set_port_attr", "attribute %llu is not settable",
                  (unsigned long long)attr1);
  }
  return ok(rqs);
}

extern "C" uint32_t trelk_get_pid_for_bid(trelk_err *err, lrqs *rqs, trelk_ctx *pc, const void *key, const void **pid) {
  uint32_t ie = 0;
  if (int st = STUB_INSTR_E("trelk.get_pid_for_bid", &ie, "ctx=%p key=%p", (void *)pc, key))
    return fail(err, rqs, static_cast<uint32_t>(st), ie, 0, "trelk_get_pid_for_bid", "injected");
  Ctx *c = ctx_of(pc);
  const trelk_key *k = static_cast<const trelk_key *>(key);
  if (!c || !k || !pid || k->magic_trelk_key != TRELK_KEY_MAGIC || k->port_trelk_key == 0)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_get_pid_for_bid", "bad context, key or output");
  // The caller receives a pointer into c->pids, and asking again for the same port gives the same
  // pointer. It must not be used after the context is deleted, and the container has to keep its
  // elements in place when it grows, since earlier callers still hold such pointers.
  trelk_pid a = key_owner(k);
  for (const trelk_pid &x : c->pids)
    if (same_port(x, a)) {
      *pid = &x;
      return ok(rqs);
    }
  c->pids.push_back(a);
  *pid = &c->pids.back();
  return ok(rqs);
}

// ---- entry points by name ---------------------------------------------------

extern "C" uint32_t trelk_dlsym(trelk_err *err, trelk_ctx *pc, const char *name, void **out, uint64_t) {
  // The functions are handed out as untyped pointers, so a caller must cast each to its exact
  // signature. A new entry point can be found by name only once it has a row here.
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
  uint32_t ie = 0;
  if (int st = STUB_INSTR_E("trelk.dlsym", &ie, "ctx=%p name=%s", (void *)pc, name ? name : "(null)"))
    return fail(err, nullptr, static_cast<uint32_t>(st), ie, 0, "trelk_dlsym", "injected");
  if (!name || !out) return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_dlsym", "no name or output");
  // The context is optional, as the table is the same for all of them, but one that is given must
  // be valid.
  if (pc && !ctx_of(pc)) return fail(err, nullptr, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_dlsym", "bad context");
  for (const auto &t : table)
    if (std::strcmp(t.name, name) == 0) {
      *out = t.fn;
      return TRELK_DONE;
    }
  // An unknown name gets TRELK_ENOENT while bad arguments get TRELK_EINVAL, so a caller can probe
  // for an entry point and tell the two apart. *out is left unwritten.
  return fail(err, nullptr, TRELK_ERROR, TRELK_ENOENT, 0, "trelk_dlsym", "no entry point %s", name);
}
