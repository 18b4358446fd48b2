// Ports of the transport stand-in: creation and deletion, sends, posted
// receive buffers, unsolicited messages (dispatch and receive), one-sided
// operations and atomics, registration, the progress pass and the waits.
#include "tk_frame.h"
#include "tk_internal.h"
#if TRELK_WITH_UCX
#include "tk_ucx_rma.h"
#endif

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace tk {
namespace {

// Tags of what the context's epoll set watches (the low bits of a record's
// address): a listener, a connection's socket, a connection's wake
// descriptor (tk_wire.h).
constexpr uint64_t kTagListener = 1;
constexpr uint64_t kTagConn = 2;
// pass() splits each epoll word with & 7 and & ~7, so a tag must stay below 8 and a tagged object
// must be aligned to 8 bytes or more. A word whose pointer part is zero is taken there as the
// context's own eventfd.
constexpr uint64_t kTagConnWake = kTagConn | kWakeTag;
static_assert(kTagConnWake != kTagListener && kTagConnWake < 8, "tags apart, in the low bits");

// Puts pointer and kind into the one 64-bit word epoll hands back: address 0x5000 with tag 2 is
// stored as 0x5002, and pass() gets 0x5000 back by clearing the low three bits.
uint64_t tag(void *p, uint64_t t) { return reinterpret_cast<uintptr_t>(p) | t; }

// Monotonic time, so a change of the wall clock neither shortens nor stretches a wait. Fractions
// are cut off: 3 s and 1,999,999 ns give 3001.
uint64_t now_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Watches k in the context's epoll set (again), asking for send room
// while it waits for some.
void ep_set(Ctx *c, Conn *k) { wire().watch(c->epfd, k->h, tag(k, kTagConn), k->want_out); }

// Stops reading k until buffers or inbox room return (rd_off).
void pause_reading(Ctx *c, Conn *k) {
  // The watch and rd_off change together. conn_close() skips the unwatch when rd_off is set, and
  // read_direct() and arm_all() pass over such a connection, so setting one without the other
  // would lose frames or unwatch twice.
  wire().unwatch(c->epfd, k->h);
  k->rd_off = true;
}

// Called when a buffer is posted or a message leaves the inbox. It only puts the paused
// connections back under watch and reads nothing itself; a later pass takes the frames. All paused
// connections of the port resume, even if there is room for just one frame, and the rest pause
// again when they find none.
void resume_reading(Ctx *c, Port *p) {
  for (Conn *k : p->in)
    if (k->rd_off && k->h >= 0) {
      k->rd_off = false;
      ep_set(c, k);
    }
}

// Closing twice does nothing, because h is -1 after the first time. The object is not freed here:
// callers up the stack, and events already fetched by pass(), may still hold k, so it goes to
// dead_conns and reap() deletes it once no pass or dispatch is running.
void conn_close(Ctx *c, Conn *k) {
  if (k->h < 0) return;
  if (!k->rd_off) wire().unwatch(c->epfd, k->h);
  wire().close(k->h);
  k->h = -1;
  // peer_posted points into the peer's segment, so it is cleared together with the reference that
  // is given back. A later read of the posted count through it would touch memory this connection
  // no longer holds.
  peer_seg_put(k->peer_seg);
  k->peer_seg = nullptr;
  k->peer_posted = nullptr;
  k->peer_slot = -1;
  Port *p = k->port;
  // out_conn() tries p->last before the map, so it must not outlive the connection; after reap()
  // it would point to freed memory.
  if (p->last == k) p->last = nullptr;
  if (k->incoming) {
    p->in.erase(std::remove(p->in.begin(), p->in.end(), k), p->in.end());
  } else {
    auto it = p->out.find(pid_key(k->peer));
    // The entry is erased only when it is this very connection, so closing one never drops another
    // that is stored under the same peer key.
    if (it != p->out.end() && it->second == k) p->out.erase(it);
  }
  c->dead_conns.push_back(k);
}

void notify_base(trelk_notify *n, Port *p, uint32_t type, uint64_t cookie) {
  // The whole record is cleared first, so fields a caller does not set (extra, bytes, tag, error)
  // read zero. It starts out as a success; a caller that reports a failure overwrites status and
  // error afterwards, and so must call this first.
  std::memset(n, 0, sizeof *n);
  n->type_trelk_notify = type;
  n->status_trelk_notify = TRELK_DONE;
  n->icookie_trelk_notify = p->cookie;
  n->opcookie_trelk_notify = cookie;
  n->port_trelk_notify = p->obj;
  // The number is raised before use and counts every notification of the port, sends, receives and
  // one-sided operations alike, in the order they are built.
  n->seq_trelk_notify = ++p->seq;
}

// The peer port's slot in its segment, or -1.
int find_peer_slot(const SegHdr *seg, const trelk_pid &a) {
  for (uint32_t i = 0; i < kMaxPorts; i++) {
    const SegPort &s = seg->ports[i];
    // live is loaded with acquire before portno and ctx are read, so what the owner stored before
    // it published the slot is seen. The context serial is compared too, as the port number alone
    // does not name the owner.
    if (s.live.load(std::memory_order_acquire) && s.portno == a.port_trelk_pid && s.ctx == a.ctx_trelk_pid)
      return static_cast<int>(i);
  }
  return -1;
}

bool peer_port_gone(const Conn *k) {
  // Without a segment or slot nothing can be told here, and the answer is "not gone"; the end of
  // such a peer shows on the connection itself.
  if (!k->peer_seg || k->peer_slot < 0) return false;
  const SegPort &s = k->peer_seg->ports[k->peer_slot];
  // Slots are used again, so a live slot that now carries another port number or context also
  // means that the peer's port is gone.
  return !s.live.load(std::memory_order_acquire) || s.portno != k->peer.port_trelk_pid ||
         s.ctx != k->peer.ctx_trelk_pid;
}

// Room at a peer that receives into posted buffers: one of them is posted.
// (A deleted peer port closes its connections, which the send then sees.)
bool peer_has_room(const Conn *k) { return !k->peer_posted || k->peer_posted->load(std::memory_order_acquire) > 0; }

// The outgoing connection of p to peer; nullptr with *st / *e set.
Conn *out_conn(Ctx *c, Port *p, const trelk_pid &peer, uint32_t *st, uint32_t *e, int *se) {
  // Repeated sends to one peer end here, without building the string key or searching the map.
  if (p->last && p->last->h >= 0 && same_port(p->last->peer, peer)) return p->last;
  std::string key = pid_key(peer);
  auto it = p->out.find(key);
  // No test of h is needed for a connection found in the map: conn_close() erases an outgoing
  // connection from it in the same step that closes it.
  if (it != p->out.end()) return p->last = it->second;
  // A refusal is remembered per peer: after the verdict arrived in conn_read(), every further send
  // fails here without connecting, until t_disconnect() erases the key.
  if (p->refused.count(key)) {
    *st = TRELK_ERROR;
    *e = TRELK_ECONNREFUSED;
    *se = ECONNREFUSED;
    return nullptr;
  }
  // Until a Conn owns it, h has to be closed by hand on each failing path below.
  int h = wire().connect(peer);
  if (h < 0) {
    *se = errno;
    if (errno == EAGAIN) {
      *st = TRELK_RETRY;
      *e = TRELK_EAGAIN;
    } else if (errno == ECONNREFUSED || errno == ENOENT) {
      *st = TRELK_ERROR;
      *e = TRELK_EPEERDOWN;  // no such port: deleted, or its process is gone
    } else if (errno == EMFILE || errno == ENFILE || errno == ENOMEM || errno == ENOBUFS) {
      *st = TRELK_ERROR;
      *e = TRELK_ENOMEM;
    } else {
      *st = TRELK_ERROR;
      *e = TRELK_EIO;
    }
    return nullptr;
  }
  // The record is zeroed first and sent only as far as it is used: with 10 bytes of connection
  // data hlen is offsetof(Hello, cd) + 10. The length in the frame counts what follows the Frame
  // part, hence the subtraction.
  Hello hl{};
  hl.f.magic = kFrameMagic;
  hl.f.type = kFrameHello;
  hl.f.srcport = p->addr.port_trelk_pid;
  hl.from = p->addr;
  hl.cdlen = static_cast<uint16_t>(c->conndata.size());
  if (!c->conndata.empty()) std::memcpy(hl.cd, c->conndata.data(), c->conndata.size());
  size_t hlen = offsetof(Hello, cd) + c->conndata.size();
  hl.f.len = static_cast<uint32_t>(hlen - sizeof(Frame));
  iovec v{&hl, hlen};
  // The hello is the first thing on the connection, since the receiver parses the first record as
  // one. Anything short of all hlen bytes counts as a peer that is down.
  if (wire().send_hello(h, &v, 1) != static_cast<ssize_t>(hlen)) {
    *se = errno;
    wire().close(h);
    *st = TRELK_ERROR;
    *e = TRELK_EPEERDOWN;
    return nullptr;
  }
  Conn *k = new (std::nothrow) Conn;
  if (!k) {
    wire().close(h);
    *st = TRELK_ERROR;
    *e = TRELK_ENOMEM;
    *se = ENOMEM;
    return nullptr;
  }
  k->h = h;
  k->port = p;
  k->peer = peer;
  k->hello_done = true;
  // These two results are not looked at: a segment that cannot be opened is no error for the send.
  // The connection then has no slot to consult and waits for the peer's verdict instead.
  uint32_t pe = 0;
  int pse = 0;
  // A peer on another host has no segment here to read: it answers with
  // its verdict.
  if (!on_other_host(peer))
    k->peer_seg = peer_seg(static_cast<pid_t>(peer.pid_trelk_pid), peer.inc_trelk_pid,
                           static_cast<int>(peer.seg_trelk_pid), &pe, &pse);
  if (k->peer_seg) k->peer_slot = find_peer_slot(k->peer_seg, peer);
  // Only a peer that receives into posted buffers gets a counter to check. For a dispatching peer
  // the pointer stays null, and peer_has_room() then says yes.
  if (k->peer_slot >= 0 && k->peer_seg->ports[k->peer_slot].model == kModelPosted)
    k->peer_posted = &k->peer_seg->ports[k->peer_slot].posted;
  // A peer whose context asks an accept callback, or one whose record
  // cannot be read, answers the hello with its verdict; nothing is sent
  // (and so nothing answered "done") before it is in.
  k->verdict_due = k->peer_slot < 0 || (k->peer_seg->ports[k->peer_slot].flags & kPortAsksAccept) != 0;
  // Entered in the map even while the verdict is due, so that further sends find this connection
  // and are told to retry rather than opening a second one.
  p->out[key] = k;
  ep_set(c, k);
  p->last = k;
  return k;
}

// Sends one data frame from p to peer.  Returns the status; *bytes the
// payload length.
uint32_t send_frame(Ctx *c, Port *p, const trelk_pid &peer, const trelk_vec *vec, uint32_t cnt, uint64_t *bytes,
                    uint32_t *e, int *se) {
  // The checks run from cheap to costly: connection, earlier backlog, posted buffers at the peer,
  // the vectors' memory, then the send. Each retry decided in this function sets wscb_due, which
  // makes fire_wscbs() tell the port when trying again makes sense.
  uint32_t st = TRELK_DONE;
  Conn *k = out_conn(c, p, peer, &st, e, se);
  if (!k) return st;
  // While an earlier frame found no room, or the verdict is out, no frame is tried, even if it
  // might fit.
  if (k->want_out || k->verdict_due) {
    p->wscb_due = true;
    *e = TRELK_EAGAIN;
    *se = EAGAIN;
    return TRELK_RETRY;
  }
  // The peer's count is only looked at, not taken from. Two senders can both see 1 and both send;
  // the second frame then waits unread on its connection until the peer posts another buffer.
  if (!peer_has_room(k)) {
    if (peer_port_gone(k)) {
      conn_close(c, k);
      *e = TRELK_EPEERDOWN;
      *se = ECONNRESET;
      return TRELK_ERROR;
    }
    // Posting a buffer raises a shared counter and causes no epoll event. The flag makes
    // fire_wscbs() look at the counter again, and makes pass() wait in short steps while it is
    // set.
    k->want_credit = true;
    p->wscb_due = true;
    *e = TRELK_EAGAIN;
    *se = EAGAIN;
    return TRELK_RETRY;
  }
  if (wire().in_memory(k->h)) {
    // The frame is copied into shared memory here, not by the kernel: a
    // vector that is not memory fails the send as the kernel fails it.
    for (uint32_t i = 0; i < cnt; i++)
      if (!c->mem.readable(reinterpret_cast<const void *>(static_cast<uintptr_t>(vec[i].addr_trelk_vec)),
                           vec[i].len_trelk_vec)) {
        *e = TRELK_EINVAL;
        *se = EFAULT;
        return TRELK_ERROR;
      }
    // Nor does a socket tell at once that the peer has ended: its
    // liveness word does.
    if (!seg_word_alive(k->peer_seg) && peer_seg_ended(k->peer_seg)) {
      conn_close(c, k);
      *e = TRELK_EPEERDOWN;
      *se = ECONNRESET;
      return TRELK_ERROR;
    }
  }
  Frame f{kFrameMagic, kFrameData, p->addr.port_trelk_pid, 0, 0};
  // One entry for the header and one per vector. The array has no further check here: callers must
  // have run the vectors through vecs_ok(), which keeps cnt at or below TRELK_MAX_VECS.
  iovec iov[1 + TRELK_MAX_VECS];
  iov[0] = {&f, sizeof f};
  uint64_t total = 0;
  for (uint32_t i = 0; i < cnt; i++) {
    iov[1 + i].iov_base = reinterpret_cast<void *>(static_cast<uintptr_t>(vec[i].addr_trelk_vec));
    iov[1 + i].iov_len = vec[i].len_trelk_vec;
    total += vec[i].len_trelk_vec;
  }
  f.len = static_cast<uint32_t>(total);
  // Header and payload go in one gathered send, so the receiver can scatter them in one read: the
  // header into its own Frame, the payload straight into the posted buffer.
  ssize_t r = wire().send(k->h, iov, static_cast<int>(cnt + 1));
  if (r < 0) {
    *se = errno;
    if (errno == EAGAIN || errno == ENOBUFS) {
      // The frame is not kept: the caller has to send it again. want_out holds back further sends
      // on this connection, and ep_set() must follow it, since the watch asks for send room only
      // when it sees the flag.
      k->want_out = true;
      p->wscb_due = true;
      ep_set(c, k);
      *e = TRELK_EAGAIN;
      return TRELK_RETRY;
    }
    // A frame that is too long, like a bad vector below, is the fault of this one request, so the
    // connection stays open for others. Errors not named here are taken as the end of the peer and
    // close it.
    if (errno == EMSGSIZE) {
      *e = TRELK_E2BIG;
      return TRELK_ERROR;
    }
    if (errno == EFAULT) {
      *e = TRELK_EINVAL;  // a vector names memory that is not there
      return TRELK_ERROR;
    }
    conn_close(c, k);
    *e = TRELK_EPEERDOWN;
    return TRELK_ERROR;
  }
  *bytes = total;
  return TRELK_DONE;
}

// Whether every vector of a posted buffer is memory that may be written.
bool posted_ok(Ctx *c, const PostedBuf &pb) {
  for (uint32_t i = 0; i < pb.cnt; i++)
    if (!c->mem.writable(reinterpret_cast<void *>(static_cast<uintptr_t>(pb.vec[i].addr_trelk_vec)),
                         pb.vec[i].len_trelk_vec))
      return false;
  return true;
}

// The first posted buffer of p is not memory: it fails, alone (the frame
// goes to the next one).
void fail_first_posted(Ctx *c, Port *p) {
  // Copied out before the pop, because the cookie is still needed for the notification. The owner
  // learns of the bad buffer through its receive queue, with the cookie it posted.
  PostedBuf pb = p->posted.front();
  p->posted.pop_front();
  // The counter in the segment follows p->posted: up by one when a buffer is posted, down by one
  // when one leaves. Peers read it as their permission to send, so every removal has to be matched
  // here.
  if (p->segslot >= 0) proc().seg->ports[p->segslot].posted.fetch_sub(1, std::memory_order_acq_rel);
  trelk_notify nt;
  notify_base(&nt, p, trelknotifyBRCV, pb.cookie);
  nt.status_trelk_notify = TRELK_ERROR;
  nt.err_trelk_notify = TRELK_EINVAL;
  ncq_push(c, p->rcq, nt);
}

// Reads what waits on connection k.  Returns the work done.
uint32_t conn_read(Ctx *c, Conn *k) {
  // A connection is read by its state: an incoming one first gives its hello, a refused one is
  // drained, an outgoing one brings the verdict or its end, and an accepted incoming one brings
  // data for posted buffers or the inbox. Callers must expect k to be closed on return, but its
  // memory stays until reap().
  Port *p = k->port;
  uint32_t work = 0;
  if (k->incoming && !k->hello_done) {
    Hello hl;
    bool trunc = false;
    ssize_t r = wire().recv_hello(k->h, &hl, sizeof hl, &trunc);
    // The hello is not there yet. The state is unchanged, so the next event tries again from the
    // start.
    if (r < 0 && errno == EAGAIN) return 0;
    HelloView hv;
    if (r <= 0 || !hello_parse(&hl, static_cast<size_t>(r), trunc, &hv)) {
      conn_close(c, k);
      return 1;
    }
    // The hello names its sender: it must be the process at the other end.
    pid_t pp = -1;
    uid_t pu = 0;
    gid_t pg = 0;
    // When the wire has no credentials for this connection, the pid comparison is skipped and the
    // accept callback gets a null record in place of one.
    bool have_cred = wire().peer_cred(k->h, &pp, &pu, &pg);
    if (have_cred && pp != static_cast<pid_t>(hv.from.pid_trelk_pid)) {
      trace(c, "refusing connection: hello names pid %u, the socket belongs to %d\n", hv.from.pid_trelk_pid,
            static_cast<int>(pp));
      conn_close(c, k);
      return 1;
    }
    // Has to be set before the callback runs, which gets the address of this field, and it later
    // serves as the sender of each message put in the inbox.
    k->peer = hv.from;
    uint32_t verdict = TRELK_ACCEPT;
    if (c->accept) {
      uint16_t cdlen = hv.cdlen;
      // The credentials and both records that lead to them are locals of this block. The callback
      // may use them only while it runs and has to copy what it wants to keep.
      trelk_peercred cred{static_cast<uint32_t>(pp), static_cast<uint32_t>(pu), static_cast<uint32_t>(pg)};
      trelk_secdata sec{static_cast<uint16_t>(sizeof cred), 0, 1, &cred};
      trelkext rec{};
      rec.version_trelkext = 1;
      rec.one_trelkext = 1;
      rec.type_trelkext = reservedTRELKEXTTYPE;
      rec.rev1_trelkext = TRELKEXT_SUB_SECDATA;
      rec.rev2_trelkext = 1;
      rec.self_trelkext = reinterpret_cast<char *>(&rec) + 48;
      rec.payload_trelkext = rec.data_trelkext;
      // The extension's payload is a pointer to the record, not the record itself: eight bytes of
      // address are copied into its data area.
      const trelk_secdata *sp = &sec;
      std::memcpy(rec.data_trelkext, &sp, sizeof sp);
      verdict = c->accept(reinterpret_cast<uintptr_t>(c->pub), reinterpret_cast<uintptr_t>(p->obj),
                          reinterpret_cast<uintptr_t>(&k->peer), p->cookie, cdlen ? hv.cd : nullptr, &cdlen, 0, 0, 0,
                          have_cred ? &rec : nullptr);
      // The callback may have closed this connection, for instance by deleting the port. k can
      // still be read because the pass that led here holds c->depth above zero, which keeps reap()
      // from freeing it.
      if (k->h < 0) return 1;
    }
    // The verdict goes back to the sender, which sends no data before it.
    // After a refusal whatever still comes is dropped until the sender
    // closes (closing with unread frames would reset the connection before
    // the notice is read).
    bool refuse = verdict != TRELK_ACCEPT;
    if (refuse)
      trace(c, "connection from pid %u port %u refused (verdict %u)\n", hv.from.pid_trelk_pid, hv.from.port_trelk_pid,
            verdict);
    // A sender that has closed meanwhile cannot take the verdict, but what
    // it sent before it closed is still delivered when accepted.
    Frame vf{kFrameMagic, refuse ? kFrameRefused : kFrameAccepted, p->addr.port_trelk_pid, 0, 0};
    iovec vv{&vf, sizeof vf};
    if (wire().send(k->h, &vv, 1) != sizeof vf && refuse) {
      conn_close(c, k);
      return 1;
    }
    k->refused = refuse;
    k->hello_done = true;
    // A connection whose frames come through memory watches its wake
    // descriptor from now on.
    if (wire().in_memory(k->h)) ep_set(c, k);
    work++;
  }
  if (k->refused) {
    // One scratch area per thread, large enough for the longest frame, as what lands in it is
    // thrown away.
    static thread_local uint8_t sink[TRELK_MAX_MSG + sizeof(Frame)];
    // The bound keeps a refused sender with much left to say from holding up the other
    // connections; the rest is dropped in later passes.
    for (int budget = 0; budget < 256; budget++) {
      iovec v{sink, sizeof sink};
      bool trunc = false;
      ssize_t r = wire().recv(k->h, &v, 1, &trunc);
      if (r < 0 && errno == EAGAIN) return work;
      if (r <= 0) {
        conn_close(c, k);
        return work + 1;
      }
    }
    return work;
  }
  if (!k->incoming) {
    // Outgoing connections carry nothing but the verdict and EOF.
    for (int budget = 0; budget < 64 && k->h >= 0; budget++) {
      Frame f{};
      iovec v{&f, sizeof f};
      bool trunc = false;
      // Just a header is read, as a verdict has no payload. The answer decides whether frames may
      // flow.
      ssize_t r = wire().recv(k->h, &v, 1, &trunc);
      if (r < 0 && errno == EAGAIN) return work;
      if (r <= 0) {
        conn_close(c, k);
        return work + 1;
      }
      work++;
      FrameKind kind = frame_kind(f, static_cast<size_t>(r), trunc);
      if (kind == FrameKind::kRefused) {
        // Noted before the close, so that from now on out_conn() answers "refused" for this peer
        // instead of connecting afresh.
        p->refused.insert(pid_key(k->peer));
        conn_close(c, k);
        return work;
      }
      // Sends to this peer are possible from here on. The port hears of it at the end of the pass,
      // when fire_wscbs() finds no connection waiting any more.
      if (kind == FrameKind::kAccepted) k->verdict_due = false;
    }
    return work;
  }
  // Eight rounds bound the time spent on one connection. With posted buffers a round takes up to
  // 16 frames, so one call handles 128 at most; without them it is one message a round.
  for (int budget = 0; budget < 8 && k->h >= 0; budget++) {
    // The receive queue decides how a port receives for its whole life: with one, frames go into
    // posted buffers and are reported there; without one they are kept in the inbox for
    // t_dispatch().
    if (p->rcq) {
      if (p->posted.empty()) {
        // No buffer: the frames wait in the socket until one is posted.
        pause_reading(c, k);
        return work;
      }
      // One frame first (the cheap call when the socket is empty); while
      // frames keep coming pass after pass, up to 16 at once.
      bool batch = k->streak >= 2 && p->posted.size() > 1;
      int n = batch ? static_cast<int>(std::min<size_t>(16, p->posted.size())) : 1;
      if (wire().in_memory(k->h)) {
        // Frames are copied out of shared memory here: only buffers that
        // are memory take them, and the first that is not fails alone.
        int good = 0;
        while (good < n && posted_ok(c, p->posted[static_cast<size_t>(good)])) good++;
        if (good == 0) {
          fail_first_posted(c, p);
          work++;
          continue;
        }
        n = good;
        batch = batch && n > 1;
      }
      Frame f[16];
      iovec iov[16][1 + TRELK_MAX_VECS];
      iovec *iovp[16];
      int niov[16];
      size_t len[16];
      bool trunc[16];
      for (int j = 0; j < n; j++) {
        // Read j is laid out over buffer j, header apart and payload in place. Nothing is popped
        // yet, so if the read brings nothing all the buffers are still posted in their old order.
        PostedBuf &pb = p->posted[static_cast<size_t>(j)];
        iov[j][0] = {&f[j], sizeof f[j]};
        for (uint32_t i = 0; i < pb.cnt; i++) {
          iov[j][1 + i].iov_base = reinterpret_cast<void *>(static_cast<uintptr_t>(pb.vec[i].addr_trelk_vec));
          iov[j][1 + i].iov_len = pb.vec[i].len_trelk_vec;
        }
        iovp[j] = iov[j];
        niov[j] = static_cast<int>(pb.cnt + 1);
      }
      int got;
      if (batch) {
        got = wire().recv_many(k->h, iovp, niov, n, len, trunc);
      } else {
        ssize_t r = wire().recv(k->h, iov[0], niov[0], &trunc[0]);
        // Brings the single read to the meaning of recv_many(): 1 for a frame, 0 for the end of
        // the connection, negative for an error with errno set.
        got = r > 0 ? 1 : static_cast<int>(r);
        if (r > 0) len[0] = static_cast<size_t>(r);
      }
      if (got < 0 && errno == EAGAIN) {
        // The streak ends only when the very first round finds nothing. Running dry after some
        // frames is the normal end of a burst and keeps it.
        if (budget == 0) k->streak = 0;
        return work;
      }
      if (got < 0 && errno == EFAULT) {
        // The first posted buffer is not valid memory: it fails, alone.
        fail_first_posted(c, p);
        work++;
        continue;
      }
      if (got <= 0) {
        conn_close(c, k);
        return work + 1;
      }
      // Raised once a call, in the first round, so it counts calls that found traffic and not
      // frames. It stops at 2, where batching begins.
      if (budget == 0 && k->streak < 2) k->streak++;
      work += static_cast<uint32_t>(got);
      for (int j = 0; j < got; j++) {
        // Frame j lies in the buffer that was at place j when the read was made. As each turn of
        // this loop removes the front one, the front is always the buffer of the current frame.
        PostedBuf pb = p->posted.front();
        if (frame_kind(f[j], len[j], trunc[j]) != FrameKind::kData) {
          // Not a data frame: the buffer stays posted for the next one.  It
          // moves behind the buffers this batch filled.
          p->posted.pop_front();
          // The buffer is still posted, so the shared counter is not touched. With buffers A, B, C
          // and a non-data frame in B, A and C are completed and B is left for a later frame.
          p->posted.push_back(pb);
          continue;
        }
        trelk_notify nt;
        notify_base(&nt, p, trelknotifyBRCV, pb.cookie);
        nt.extra_trelk_notify = f[j].srcport;
        // A frame longer than its buffer uses the buffer up: it is reported as an error with the
        // buffer's full size as the byte count, and the excess is lost. Otherwise the count is
        // what was read less the header, so sizeof(Frame) + 100 bytes give 100.
        if (trunc[j]) {
          nt.status_trelk_notify = TRELK_ERROR;
          nt.err_trelk_notify = TRELK_E2BIG;
          nt.bytes_trelk_notify = pb.total;
        } else {
          nt.bytes_trelk_notify = len[j] - sizeof(Frame);
        }
        p->posted.pop_front();
        // Lowered once the buffer is off the list and before the owner is told, so a peer does not
        // go on counting a buffer that is already used.
        if (p->segslot >= 0) proc().seg->ports[p->segslot].posted.fetch_sub(1, std::memory_order_acq_rel);
        ncq_push(c, p->rcq, nt);
      }
      if (!batch) return work;   // one frame: hand it over at once
      if (got < n) return work;  // the socket is empty now
    } else {
      // A full inbox leaves the frames on the connection, which in time holds back the sender.
      // t_dispatch() resumes reading as soon as it takes one message out.
      if (p->inbox.size() >= static_cast<size_t>(knob("trelk.inbox_max", 65536))) {
        pause_reading(c, k);
        return work;
      }
      // Shared by all connections read on this thread, which works because the payload is copied
      // into the message below before the next read.
      static thread_local std::vector<uint8_t> buf(TRELK_MAX_MSG + sizeof(Frame) + 1);
      iovec v{buf.data(), buf.size()};
      bool trunc = false;
      ssize_t r = wire().recv(k->h, &v, 1, &trunc);
      if (r < 0 && errno == EAGAIN) return work;
      if (r <= 0) {
        conn_close(c, k);
        return work + 1;
      }
      work++;
      Frame f;
      std::memcpy(&f, buf.data(), sizeof f);
      // A truncated frame or one that is not data is dropped without a word to anybody, and the
      // loop goes on with the next.
      if (trunc || frame_kind(f, static_cast<size_t>(r), false) != FrameKind::kData) continue;
      InMsg *m = new (std::nothrow) InMsg;
      if (!m) return work;
      m->magic = kMsgMagic;
      // The sender is the address from the checked hello, not the port number in the frame.
      m->from = k->peer;
      m->data.assign(buf.begin() + sizeof f, buf.begin() + r);
      p->inbox.push_back(m);
    }
  }
  return work;
}

// A descriptor kept in reserve (process-wide).  When the process runs out
// of descriptors, a waiting connection can neither be taken nor left (the
// listener would stay readable and every pass would find it again): the
// reserve is given up for a moment to take the connection and close it, so
// the connecting side sees it closed.
std::mutex &reserve_mu() {
  // Allocated once and never freed, so the lock can still be taken while other static objects are
  // being destroyed at exit.
  static std::mutex *m = new std::mutex;
  return *m;
}
int g_reserve = -1;

// Called for each new port, but opens a descriptor only when none is held. That also refills the
// reserve if shed_connection() could not reopen it.
void reserve_keep() {
  std::lock_guard<std::mutex> g(reserve_mu());
  if (g_reserve < 0) g_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// True means a connection was taken and closed, so the caller may look for the next one. If
// another thread grabs the freed descriptor first, the accept fails and the answer is false. The
// lock covers giving up and refilling, so two threads never close the same reserve.
bool shed_connection(Port *p) {
  std::lock_guard<std::mutex> g(reserve_mu());
  if (g_reserve < 0) return false;
  ::close(g_reserve);
  int h = wire().accept(p->lh);
  if (h >= 0) wire().close(h);
  g_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  return h >= 0;
}

void accept_all(Ctx *c, Port *p) {
  // At most 64 connections a call, so a flood of them cannot keep the pass from its other work.
  for (int i = 0; i < 64; i++) {
    int h = wire().accept(p->lh);
    if (h < 0 && (errno == EMFILE || errno == ENFILE)) {
      trace(c, "out of descriptors: incoming connection on port %u closed", p->addr.port_trelk_pid);
      if (shed_connection(p)) continue;
      return;
    }
    if (h < 0) return;
    Conn *k = new (std::nothrow) Conn;
    if (!k) {
      wire().close(h);
      return;
    }
    k->h = h;
    k->port = p;
    k->incoming = true;
    // Listed before the first read, because that read may already close the connection, and
    // conn_close() takes it out of this list.
    p->in.push_back(k);
    ep_set(c, k);
    conn_read(c, k);  // the hello and first frames are usually there already
  }
}

// Compares addresses and never looks into p, so it may be asked about a port that has been deleted
// meanwhile.
bool port_alive(Ctx *c, Port *p) { return std::find(c->ports.begin(), c->ports.end(), p) != c->ports.end(); }

void fire_wscbs(Ctx *c) {
  // The ports are collected first and called afterwards: a callback may send, create or delete
  // ports, which would upset a walk over c->ports and the connection maps.
  std::vector<Port *> due;
  for (Port *p : c->ports) {
    if (!p->wscb_due) continue;
    bool room = true;
    for (auto &kv : p->out) {
      Conn *k = kv.second;
      // The callback speaks for the port and not for one peer, so one connection still waiting
      // holds it back for all the others.
      if (k->want_out || k->verdict_due) room = false;
      if (k->want_credit) {
        // A peer port that is gone ends the wait as well. The sender is called, tries again, and
        // send_frame() then tells it that the peer is down; otherwise it would wait for a buffer
        // nobody will post.
        if (peer_has_room(k) || peer_port_gone(k))
          k->want_credit = false;
        else
          room = false;
      }
    }
    if (room) {
      // Cleared before the callback, so a send inside it that finds no room again can set it anew
      // and earn another call.
      p->wscb_due = false;
      if (p->wscb) due.push_back(p);
    }
  }
  for (Port *p : due)
    if (port_alive(c, p) && p->wscb)
      p->wscb(reinterpret_cast<uintptr_t>(p->obj), reinterpret_cast<uintptr_t>(p->wscb_arg), p->cookie);
}

// Tells pass() that somebody waits for a posted buffer, which no descriptor announces, so that it
// does not sleep for its full time.
bool credit_waiting(Ctx *c) {
  for (Port *p : c->ports)
    if (p->wscb_due)
      for (auto &kv : p->out)
        if (kv.second->want_credit) return true;
  return false;
}

size_t inbox_count(Ctx *c, Port *only) {
  size_t n = 0;
  for (Port *p : c->ports)
    if (!only || p == only) n += p->inbox.size();
  return n;
}

}  // namespace

bool pid_valid(const trelk_pid *p) {
  // Null is a legal argument and gives false. A zero port or process number is never valid, so a
  // zeroed address is refused even with the magic set.
  return p && p->magic_trelk_pid == TRELK_PID_MAGIC && p->port_trelk_pid != 0 && p->pid_trelk_pid != 0;
}

bool same_port(const trelk_pid &a, const trelk_pid &b) {
  return a.pid_trelk_pid == b.pid_trelk_pid && a.inc_trelk_pid == b.inc_trelk_pid &&
         a.ctx_trelk_pid == b.ctx_trelk_pid && a.port_trelk_pid == b.port_trelk_pid;
}

// Uses the same four fields as same_port(), so looking up a peer in a map and comparing it
// directly give the same answer. Change both together. The longest key is 49 characters, with 10
// digits for each decimal field and 16 for the hexadecimal one.
std::string pid_key(const trelk_pid &p) {
  char b[64];
  std::snprintf(b, sizeof b, "%u/%llx/%u/%u", p.pid_trelk_pid, static_cast<unsigned long long>(p.inc_trelk_pid),
                p.ctx_trelk_pid, p.port_trelk_pid);
  return b;
}

// The links are checked both ways: the caller's object must name a Port, and that Port must name
// this same object and context. A copied object therefore fails, and so does a deleted one, as
// port_destroy() clears its magic and pointer. A null context gives nullptr.
Port *port_of(Ctx *c, void *port) {
  trelk_port *o = static_cast<trelk_port *>(port);
  if (!c || !o || o->magic_trelk_port != kPortMagic) return nullptr;
  Port *p = static_cast<Port *>(o->impl_trelk_port);
  if (!p || p->magic != kPortMagic || p->obj != o || p->ctx != c) return nullptr;
  return p;
}

void deliver_pending(Ctx *c) {
  // The count is fixed at the start, so operations queued by the completion functions wait for the
  // next pass instead of keeping this loop alive. The queue is tested each turn as well, because a
  // function may disconnect a peer and so empty it early.
  size_t n = c->pending.size();
  while (n-- && !c->pending.empty()) {
    // The waits and t_procfds() compare this counter before and after to learn whether anything
    // completed.
    c->delivered++;
    if (!c->pending.front().fn) {
      // Queued straight from its place: nothing here calls back.
      const Pending &pd = c->pending.front();
      if (port_alive(c, pd.port) && pd.port->scq) ncq_push(c, pd.port->scq, pd.n);
      c->pending.pop_front();
      continue;
    }
    // A copy: the completion function may queue (and so move) entries.
    Pending pd = c->pending.front();
    c->pending.pop_front();
    pd.fn(c->pub, &pd.n);
    // The function may have ended the context; then c must not be touched again, not even for the
    // loop test.
    if (ctx_of(c->pub) != c) return;
  }
}

// A null p means all ports and a null peer all peers. Completion functions run inside this call,
// so callers must check the context afterwards before they go on using it, unless they hold
// c->depth themselves.
void flush_pending(Ctx *c, Port *p, const trelk_pid *peer, uint32_t err) {
  // Completions queued straight but still in flight (no pass since) are
  // reported failed in their place.
  for (Ncq *q : c->ncqs) {
    if (p && q != p->scq) continue;
    for (NcqEntry &e : q->q) {
      // Only entries with the current epoch are still in flight. Once a pass has raised the epoch
      // an entry counts as done, and its success stands.
      if (e.epoch != c->epoch || !e.port || (p && e.port != p) || (peer && !same_port(e.peer, *peer))) continue;
      e.n.status_trelk_notify = TRELK_ERROR;
      e.n.err_trelk_notify = err;
      // Marks the entry as settled. Its count moves from straight to delivered at the same time;
      // otherwise the next pass would count it once more as its own work.
      e.epoch = 0;
      c->straight--;
      c->delivered++;
    }
  }
  // The flushed operations are reported now, failed; the others stay.
  Ring<Pending> keep;
  // The matching entries leave c->pending before any function is called. What such a function
  // queues anew is therefore a fresh operation that this flush does not touch, and the walk is not
  // disturbed.
  std::deque<Pending> gone;
  for (Pending &pd : c->pending) {
    if ((p && pd.port != p) || (peer && !same_port(pd.peer, *peer))) {
      keep.push_back(pd);
      continue;
    }
    pd.n.status_trelk_notify = TRELK_ERROR;
    pd.n.err_trelk_notify = err;
    gone.push_back(pd);
  }
  c->pending.swap(keep);
  c->depth++;  // the callbacks below may not delete the context
  for (Pending &pd : gone) {
    c->delivered++;
    if (pd.fn)
      pd.fn(c->pub, &pd.n);
    else if (port_alive(c, pd.port) && pd.port->scq)
      ncq_push(c, pd.port->scq, pd.n);
  }
  c->depth--;
}

void reap(Ctx *c) {
  // pass(), t_dispatch() and flush_pending() raise depth while they hold pointers to ports and
  // connections. Closed ones stay allocated until the outermost of them is finished.
  if (c->depth) return;
  for (Conn *k : c->dead_conns) delete k;
  c->dead_conns.clear();
  for (Port *p : c->dead_ports) delete p;
  c->dead_ports.clear();
}

void port_destroy(Ctx *c, Port *p) {
  // First of all steps, while the port is still in c->ports: flush_pending() queues a failed
  // completion only for a port it finds there.
  flush_pending(c, p, nullptr, TRELK_EFLUSHED);
  if (ctx_of(c->pub) != c) return;
  while (!p->in.empty()) conn_close(c, p->in.back());
  while (!p->out.empty()) conn_close(c, p->out.begin()->second);
  // Taken out of the epoll set before it is closed, and before the slot is given back below, so no
  // new connection can arrive for a port that is being taken apart.
  if (p->lh >= 0) {
    ::epoll_ctl(c->epfd, EPOLL_CTL_DEL, wire().listener_fd(p->lh), nullptr);
    wire().close(p->lh);
    p->lh = -1;
  }
  // From here on peers see the slot as no longer theirs, which peer_port_gone() turns into "peer
  // down" for senders waiting for a buffer.
  segport_free(p->segslot);
  p->segslot = -1;
  for (InMsg *m : p->inbox) delete m;
  p->inbox.clear();
  c->ports.erase(std::remove(c->ports.begin(), c->ports.end(), p), c->ports.end());
  // An event for this listener may already have been fetched by the pass that is running. pass()
  // tests this magic before it accepts, and the memory is still there because the delete is left
  // to reap().
  p->magic = 0;
  p->obj->magic_trelk_port = 0;
  p->obj->impl_trelk_port = nullptr;
  c->dead_ports.push_back(p);
  reap(c);
}

namespace {

// Asks every connection whose frames or room come through memory for a
// wake (the caller may sleep now); true when one has something already.
bool arm_all(Ctx *c) {
  bool ready = false;
  for (Port *p : c->ports) {
    for (Conn *k : p->in)
      if (k->h >= 0 && !k->rd_off && k->hello_done && wire().in_memory(k->h)) ready |= wire().arm(k->h);
    for (auto &kv : p->out)
      if (kv.second->want_out && wire().in_memory(kv.second->h)) ready |= wire().arm(kv.second->h);
  }
  return ready;
}

// Asks for no want_out, rd_off or hello state, unlike arm_all(): these may have changed since the
// arming, and a connection armed then must still be disarmed now.
void disarm_all(Ctx *c) {
  for (Port *p : c->ports) {
    for (Conn *k : p->in)
      if (k->h >= 0 && wire().in_memory(k->h)) wire().disarm(k->h);
    for (auto &kv : p->out)
      if (wire().in_memory(kv.second->h)) wire().disarm(kv.second->h);
  }
}

// Makes the context's epoll descriptor readable (its own eventfd).
void wake_self(Ctx *c) {
  // Adds one to the eventfd, which stays readable until pass() drains it. The result does not
  // matter: a write that fails because the counter is full leaves it readable all the same.
  uint64_t one = 1;
  ssize_t r = ::write(c->evfd, &one, sizeof one);
  (void)r;
}

// Reads the connections that can be read without the epoll set: those
// whose frames come through memory always, the socket ones too in a pass
// that does not wait when they are few.  *look is set when a connection
// needs the epoll set looked at (its news come only through it).
uint32_t read_direct(Ctx *c, bool busy, bool *look) {
  uint32_t work = 0;
  // Indexes instead of iterators, because conn_read() may close k and take it out of p->in while
  // the loops run.
  for (size_t pi = 0; pi < c->ports.size(); pi++) {
    Port *p = c->ports[pi];
    for (size_t i = 0; i < p->in.size(); i++) {
      Conn *k = p->in[i];
      if (k->h < 0 || k->rd_off) continue;
      // A hello comes over the socket, also for a connection that later uses memory, so it needs
      // the epoll set.
      if (!k->hello_done) {
        *look = true;
      } else if (wire().in_memory(k->h)) {
        work += conn_read(c, k);
      } else if (busy && c->direct_ok && !k->refused) {
        work += conn_read(c, k);
      } else {
        *look = true;
      }
      // Handing over a received frame may have changed the context or its list of ports. The loops
      // go on only while this port is still at its old place.
      if (ctx_of(c->pub) != c || pi >= c->ports.size() || c->ports[pi] != p) return work;
    }
    for (auto &kv : p->out) {
      Conn *k = kv.second;
      if (k->verdict_due) *look = true;
      if (!k->want_out) continue;
      if (wire().in_memory(k->h) && wire().room(k->h, false)) {
        // ep_set() has to follow the change, so that the watch stops asking for send room;
        // otherwise the socket could keep waking the context for nothing.
        k->want_out = false;
        ep_set(c, k);
        work++;
      } else if (!wire().in_memory(k->h)) {
        *look = true;
      }
    }
  }
  return work;
}

#if TRELK_WITH_UCX
// Hands out what of the context's operations to other hosts ended: a
// message that follows the data goes now, then the completion goes where
// the local road puts it (a function in this pass, or the send queue).
uint32_t deliver_remote(Ctx *c) {
  // The finished operations are taken over as a list first, since sending messages and queueing
  // completions below changes the context.
  std::vector<RemoteEnd> ended = rma_take_ended(c);
  for (RemoteEnd &e : ended) {
    Port *p = e.port;
    if (!port_alive(c, p)) continue;  // the port went meanwhile
    if (e.err == 0 && !e.msg.empty()) {
      uint32_t me = 0;
      int se = 0;
      uint64_t b = 0;
      // There is no caller left to try again, so a send that answers "retry" ends the operation as
      // an error too, with that answer's code. The data has already been moved by then.
      if (send_frame(c, p, e.dst, e.msg.data(), static_cast<uint32_t>(e.msg.size()), &b, &me, &se) != TRELK_DONE) {
        e.err = me != 0 ? me : TRELK_EIO;
        e.syserr = se;
      }
    }
    if (e.err != 0) {
      e.n.status_trelk_notify = TRELK_ERROR;
      e.n.err_trelk_notify = e.err;
      trace(c, "rdma to pid %u of another host failed: %s", e.dst.pid_trelk_pid, e.why);
    }
    if (e.fn) {
      // pass() calls this before it looks at c->pending, so the function runs later in the same
      // pass. An entry for the send queue is visible at once but counted as work by the next pass.
      Pending &pd = c->pending.push_back_slot();
      pd.port = p;
      pd.peer = e.dst;
      pd.fn = e.fn;
      pd.n = e.n;
    } else if (p->scq) {
      straight_slot(c, p, e.dst) = e.n;
    }
  }
  return static_cast<uint32_t>(ended.size());
}
#endif

}  // namespace

uint32_t pass(Ctx *c, int tmo_ms, bool *intr, bool full) {
  uint32_t work = 0;
  // Keeps closed ports and connections allocated until the end of the pass. It is lowered near the
  // end; the early returns do not lower it, because they are taken when the context is gone and c
  // may not be touched.
  c->depth++;
  // What was queued straight since the last pass is this pass's work, as
  // it was when passes delivered it; from now on it is settled.
  c->epoch++;
  if (c->straight) {
    work += c->straight;
    c->delivered += c->straight;
    c->straight = 0;
  }
  if (c->fd_wait) disarm_all(c);  // awake: nobody needs to wake us
#if TRELK_WITH_UCX
  if (c->remote) work += deliver_remote(c);
  if (ctx_of(c->pub) != c) return work;
#endif
  // Completions that wait for this pass must not be held up by a sleep in epoll_wait().
  if (!c->pending.empty()) tmo_ms = 0;
  // A posted buffer at a peer wakes nobody, so the counter is polled: a wait of 1000 ms becomes 5
  // ms, one of 3 ms stays. wait_common() calls again with the time that is left.
  if (tmo_ms > 0 && credit_waiting(c) && tmo_ms > 5) tmo_ms = 5;
  // A busy pass (one that does not wait) looks at the epoll set only when a
  // connection needs it, and every 256th time for new connections and
  // hang-ups; connections through memory are read here, without it.
  const bool busy = !full && tmo_ms <= 0;
  bool look = !busy;
  work += read_direct(c, busy, &look);
  if (ctx_of(c->pub) != c) return work;
  // The counter moves only in busy passes, so the numbers 0, 256, 512 and so on look at the epoll
  // set even if no connection asked for it.
  if (busy && (c->busy_passes++ & 255) == 0) look = true;
  if (look) {
    if (work) tmo_ms = 0;
    bool armed = false;
    if (tmo_ms > 0) {
      armed = true;
      // arm() also tells whether something is there already. What arrived between the last read
      // and the arming is found here, and the pass then does not sleep on it.
      if (arm_all(c)) tmo_ms = 0;
    }
    epoll_event evs[64];
    int n = ::epoll_wait(c->epfd, evs, 64, tmo_ms);
    if (n < 0) {
      // An interruption is reported only to callers that gave a flag. Any failure counts as no
      // events, and the rest of the pass still runs.
      if (errno == EINTR && intr) *intr = true;
      n = 0;
    }
    if (armed) disarm_all(c);
    for (int i = 0; i < n; i++) {
      uint64_t d = evs[i].data.u64;
      uint64_t t = d & 7;
      void *ptr = reinterpret_cast<void *>(static_cast<uintptr_t>(d & ~7ull));
      // No object has address zero, so this is the context's eventfd. The loop ends only when a
      // read fails, so the descriptor has to be non-blocking; afterwards it is quiet until the
      // next wake_self().
      if (!ptr) {
        uint64_t v;
        while (::read(c->evfd, &v, sizeof v) == sizeof v) {
        }
        work++;
      } else if (t == kTagListener) {
        Port *p = static_cast<Port *>(ptr);
        if (p->magic == kPortMagic) accept_all(c, p);
        work++;
      } else if (t == kTagConn || t == kTagConnWake) {
        Conn *k = static_cast<Conn *>(ptr);
        // An earlier event of this same batch may have closed the connection. Its memory is still
        // there, thanks to the raised depth, so h can be tested.
        if (k->h < 0) continue;
        const bool wake = t == kTagConnWake;
        const uint32_t ev = evs[i].events;
        wire().seen(k->h, ev, wake);
        // Send room is dealt with before reading, as conn_read() may close k.
        if (k->want_out && wire().room(k->h, !wake && (ev & EPOLLOUT))) {
          k->want_out = false;
          ep_set(c, k);
          work++;
        }
        // An outgoing connection's wake is room, and its socket only ever
        // brings the verdict and the end.
        if ((wake && k->incoming) || (!wake && (ev & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP))))
          work += conn_read(c, k);
      }
      if (ctx_of(c->pub) != c) return work;
    }
    size_t socket_ins = 0;
    for (Port *p : c->ports)
      for (Conn *k : p->in)
        if (k->h >= 0 && !wire().in_memory(k->h)) socket_ins++;
    // Worked out only when the set was looked at, and used by later busy passes: with up to 4
    // incoming socket connections trying each directly is allowed, with 5 they wait for the epoll
    // set.
    c->direct_ok = socket_ins <= 4;
  }
  if (!c->pending.empty()) {
    work += static_cast<uint32_t>(c->pending.size());
    deliver_pending(c);
  }
  // After the reads and completions, so that verdicts, send room and posted buffers seen in this
  // pass already count.
  if (ctx_of(c->pub) == c) fire_wscbs(c);
  if (ctx_of(c->pub) == c && c->queued && c->nfy && !c->in_nfy) {
    // Cleared before the call, so entries queued by the callback bring another call in a later
    // pass. in_nfy keeps a pass started from inside the callback from calling it again.
    c->queued = false;
    c->in_nfy = true;
    c->nfy(work, c->nfy_arg);
    c->in_nfy = false;
  }
  if (ctx_of(c->pub) != c) return work;
  // Order matters: reap() does nothing while depth is above zero, so lowering it first lets the
  // outermost pass free what was closed. In a nested pass the objects stay for the outer one.
  c->depth--;
  reap(c);
  // Housekeeping is too costly for each turn of a polling loop, so busy passes do it once in 4096
  // and the others every time.
  if (!busy || (c->busy_passes & 4095) == 0) {
    peer_maps_tidy();
    proc_keep_alive_word();
  }
  // The caller sleeps on the handed-out descriptor: it must become
  // readable when a frame or room comes through memory.
  if (c->fd_wait && arm_all(c)) wake_self(c);
  return work;
}

}  // namespace tk

using namespace tk;

namespace {

// Declares c in the calling function and uses its err, rqs and pc by name, so it can stand once in
// a function, as a statement of its own and never as the body of an if.
#define CHECK_CTX(fn)  \
  Ctx *c = ctx_of(pc); \
  if (!c) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, fn, "bad transport context %p", (void *)pc)

// Stands before the checks of the arguments, so an injected failure is returned whatever the call
// was given. For the same reason the callers guard every pointer they read for the message against
// null.
#define INJECT(fn, ...)                                                          \
  do {                                                                           \
    uint32_t ie_ = 0;                                                            \
    if (int st_ = STUB_INSTR_E(fn, &ie_, __VA_ARGS__))                           \
      return fail(err, rqs, static_cast<uint32_t>(st_), ie_, 0, fn, "injected"); \
  } while (0)

// A vector without an address is fine if its length is zero. The limit of 2^40 for each, with at
// most TRELK_MAX_VECS of them, keeps the sum from wrapping. *total is written only on success.
bool vecs_ok(const trelk_vec *v, uint32_t cnt, uint64_t *total) {
  if (!v || cnt == 0 || cnt > TRELK_MAX_VECS) return false;
  uint64_t t = 0;
  for (uint32_t i = 0; i < cnt; i++) {
    if (v[i].len_trelk_vec && !v[i].addr_trelk_vec) return false;
    if (v[i].len_trelk_vec > (1ull << 40)) return false;
    t += v[i].len_trelk_vec;
  }
  *total = t;
  return true;
}

// Whatever can fail comes before the first write to the caller's areas: the port object, the port
// id and new domain handles are filled in only once the listener and the segment slot exist. A
// failed call leaves them as they were.
uint32_t t_pcreate(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, void *pid, uint32_t ip, trelk_wscb_fn wscb,
                   void *wscb_arg, void *cookie, uint32_t trans, uint32_t facil, uint32_t maxsz, uint32_t maxwrtspc,
                   uint32_t maxmno, uint32_t maximdmno, uint32_t, trelkext *ext) {
  INJECT("trelk.pcreate",
         "ctx=%p port=%p ip=0x%x wscb=%p cookie=%p trans=%u facil=0x%x maxsz=%u maxwrtspc=%u maxmno=%u "
         "maximdmno=%u ext=%s",
         (void *)pc, port, ip, reinterpret_cast<void *>(wscb), cookie, trans, facil, maxsz, maxwrtspc, maxmno,
         maximdmno, ext_str(ext).c_str());
  CHECK_CTX("trelk_pcreate");
  if (!port || !pid) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_pcreate", "no port or port id area");
  if (port_of(c, port))
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_pcreate", "port %p exists already", port);
  if (trans > 8 || trans == 5 || trans == 7)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_pcreate", "unknown transport %u", trans);
  Ncq *scq = nullptr, *rcq = nullptr;
  if (const trelkext *r = ext_find(ext, reservedTRELKEXTTYPE, ncqTRELKEXTRESERVEDTYPES)) {
    if (!r->payload_trelkext)
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_pcreate", "ncq record without payload");
    trelk_ncq *q0, *q1;
    // The payload is two queue pointers in a row, send queue first. Null means none: without a
    // send queue notifications are not produced, and without a receive queue the port dispatches
    // its messages.
    std::memcpy(&q0, r->payload_trelkext, 8);
    std::memcpy(&q1, static_cast<const char *>(r->payload_trelkext) + 8, 8);
    scq = q0 ? ncq_of(c, q0) : nullptr;
    rcq = q1 ? ncq_of(c, q1) : nullptr;
    // A queue that was named but not found in this context is an error, as opposed to one that was
    // not named.
    if ((q0 && !scq) || (q1 && !rcq))
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_pcreate", "ncq record names a foreign queue");
  }
  // The protection domains the port shares: a private one through the
  // handle word (0: a new one, written back once the port exists) and a
  // shared one through its 32-byte part (empty: a new one).
  uint64_t *pdword = nullptr;
  uint8_t *shpart = nullptr, shnew[32];
  bool shalloc = false;
  if (const trelkext *r = ext_find(ext, reservedTRELKEXTTYPE, ibpiniTRELKEXTRESERVEDTYPES)) {
    if (!r->payload_trelkext)
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_pcreate", "domain record without payload");
    uint64_t a0, a1;
    std::memcpy(&a0, r->payload_trelkext, 8);
    std::memcpy(&a1, static_cast<const char *>(r->payload_trelkext) + 8, 8);
    pdword = reinterpret_cast<uint64_t *>(static_cast<uintptr_t>(a1));
    shpart = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(a0));
    if (pdword && *pdword != 0 && !pd_known(*pdword))
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_pcreate",
                  "protection domain handle 0x%llx was not made by this transport", (unsigned long long)*pdword);
    if (shpart) {
      static const uint8_t empty[32] = {};
      // A new domain is made in the local array first and copied to the caller at the very end, so
      // a failure further down does not leave the caller with a domain but no port.
      if ((shalloc = std::memcmp(shpart, empty, sizeof empty) == 0))
        shpd_new(shnew);
      else if (!shpd_valid(shpart))
        return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_pcreate",
                    "shared protection domain not made by this transport");
    }
  }
  Port *p = new (std::nothrow) Port;
  if (!p) return fail(err, rqs, TRELK_ERROR, TRELK_ENOMEM, ENOMEM, "trelk_pcreate", "out of memory");
  Proc &me = proc();
  p->magic = kPortMagic;
  p->ctx = c;
  p->obj = static_cast<trelk_port *>(port);
  std::memset(&p->addr, 0, sizeof p->addr);
  // This address is all that peers get. Process, incarnation and segment number let out_conn()
  // open this process's segment, and port number with context serial then find the slot in it.
  p->addr.magic_trelk_pid = TRELK_PID_MAGIC;
  p->addr.host_trelk_pid = me.host;
  p->addr.pid_trelk_pid = static_cast<uint32_t>(me.pid);
  p->addr.port_trelk_pid = next_portno();
  p->addr.trans_trelk_pid = static_cast<uint16_t>(trans ? trans : TRELK_TRANS_DEFAULT);
  p->addr.inc_trelk_pid = me.inc;
  p->addr.ctx_trelk_pid = c->serial;
  p->addr.seg_trelk_pid = static_cast<uint32_t>(me.segfd);
  p->cookie = cookie;
  p->wscb = wscb;
  p->wscb_arg = wscb_arg;
  p->trans = trans ? trans : TRELK_TRANS_DEFAULT;
  p->scq = scq;
  p->rcq = rcq;
  p->umode = knob("trelk.umode", 0) != 0;
  reserve_keep();
  p->lh = wire().listen(p->addr);
  if (p->lh < 0) {
    // Saved at once, because deleting the port may change errno before it is reported.
    int e = errno;
    delete p;
    return fail(err, rqs, TRELK_ERROR, TRELK_EIO, e, "trelk_pcreate", "listen: %s", std::strerror(e));
  }
  // The slot is published after the listener stands, so a peer that finds it can connect. Whether
  // an accept callback is asked is fixed in the flags here; senders read it to decide if they have
  // to wait for a verdict.
  p->segslot = segport_alloc(p->addr.port_trelk_pid, c->serial, rcq ? kModelPosted : kModelDispatch,
                             c->accept ? kPortAsksAccept : 0u);
  if (p->segslot < 0) {
    wire().close(p->lh);
    delete p;
    return fail(err, rqs, TRELK_ERROR, TRELK_ENOMEM, ENOSPC, "trelk_pcreate", "too many ports in this process");
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag(p, kTagListener);
  ::epoll_ctl(c->epfd, EPOLL_CTL_ADD, wire().listener_fd(p->lh), &ev);
  // Clears the caller's whole area first; the magic and the back pointer that port_of() tests go
  // in afterwards.
  std::memset(port, 0, TRELK_PORT_SIZE);
  p->obj->magic_trelk_port = kPortMagic;
  p->obj->impl_trelk_port = p;
  std::memcpy(pid, &p->addr, sizeof p->addr);
  c->ports.push_back(p);
  if (pdword && *pdword == 0) *pdword = pd_new();
  if (shalloc) std::memcpy(shpart, shnew, sizeof shnew);
  allow_peers();
  return ok(rqs);
}

uint32_t t_pdel(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, trelkext *ext) {
  INJECT("trelk.pdel", "ctx=%p port=%p ext=%s", (void *)pc, port, ext_str(ext).c_str());
  CHECK_CTX("trelk_pdel");
  Port *p = port_of(c, port);
  if (!p) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_pdel", "bad port %p", port);
  // Completions still in flight are reported as flushed during this call, so completion functions
  // may run before it returns.
  port_destroy(c, p);
  return ok(rqs);
}

uint32_t t_umode(trelk_ctx *pc, void *port) {
  if (STUB_INSTR("trelk.port_umode", "ctx=%p port=%p", (void *)pc, port)) return 0;
  Port *p = port_of(ctx_of(pc), port);
  return p ? p->umode : 0;  // fixed for the port's life
}

uint32_t t_post_recv(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, const trelk_vec *vec, uint32_t cnt,
                     uint32_t flags, uint32_t one, uint64_t cookie, uint64_t, uint64_t) {
  INJECT("trelk.post_recv", "ctx=%p port=%p cnt=%u len0=%llu flags=0x%x one=%u cookie=0x%llx", (void *)pc, port, cnt,
         vec && cnt ? (unsigned long long)vec[0].len_trelk_vec : 0ull, flags, one, (unsigned long long)cookie);
  CHECK_CTX("trelk_post_recv");
  Port *p = port_of(c, port);
  if (!p) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_post_recv", "bad port %p", port);
  if (!p->rcq) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_post_recv", "port has no receive queue");
  PostedBuf b{};
  // Empty vectors are fine among others, but a buffer without any room is refused.
  if (!vecs_ok(vec, cnt, &b.total) || b.total == 0)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_post_recv", "bad vectors (count %u)", cnt);
  std::memcpy(b.vec, vec, cnt * sizeof *vec);
  b.cnt = cnt;
  b.cookie = cookie;
  // The order counts: the buffer is on the list before the shared counter lets a peer send for it,
  // and reading resumes last, since conn_read() would pause again if it found the list empty.
  p->posted.push_back(b);
  if (p->segslot >= 0) proc().seg->ports[p->segslot].posted.fetch_add(1, std::memory_order_acq_rel);
  resume_reading(c, p);
  return ok(rqs);
}

uint32_t t_reg(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, void *addr, uint64_t len, void *key,
               uint32_t flags, uint64_t) {
  INJECT("trelk.reg", "ctx=%p port=%p addr=%p len=%llu flags=0x%x", (void *)pc, port, addr, (unsigned long long)len,
         flags);
  CHECK_CTX("trelk_reg");
  Port *p = nullptr;
  // The port is optional. Without one the key carries port number 0, and a one-sided operation
  // that wants to send a message after its data refuses such a key.
  if (port && !(p = port_of(c, port)))
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_reg", "bad port %p", port);
  // The last test catches a range that wraps: with a length so large that address plus length
  // comes out below the address, the end would lie before the start.
  if (!addr || !len || !key || reinterpret_cast<uintptr_t>(addr) + len < reinterpret_cast<uintptr_t>(addr))
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_reg", "bad address %p, length %llu or key area", addr,
                (unsigned long long)len);
  if (!mapped_here(reinterpret_cast<uintptr_t>(addr), len))
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, errno, "trelk_reg",
                "[%p, +%llu) is not memory mapped in this process", addr, (unsigned long long)len);
  uint64_t gen = 0;
  uint16_t portno = p ? p->addr.port_trelk_pid : 0;
  // Memory of the shareable arena is named with its chunk: peers then copy
  // through a mapping of it.
  uint16_t arena = arena_slot(reinterpret_cast<uintptr_t>(addr), len);
  int id = reg_alloc(reinterpret_cast<uintptr_t>(addr), len, c->serial, portno, arena, &gen);
  proc_keep_alive_word();
  if (id < 0) return fail(err, rqs, TRELK_ERROR, TRELK_ENOMEM, ENOSPC, "trelk_reg", "registration table full");
  Proc &me = proc();
  trelk_key k{};
  k.magic_trelk_key = TRELK_KEY_MAGIC;
  k.access_trelk_key = flags;
  k.pid_trelk_key = static_cast<uint32_t>(me.pid);
  // Table slots are used again, so the id alone does not name a registration. The generation goes
  // with it, and a key kept after its registration ended does not match a later one in the same
  // slot.
  k.id_trelk_key = static_cast<uint32_t>(id);
  k.gen_trelk_key = gen;
  k.len_trelk_key = len;
  k.inc_trelk_key = me.inc;
  k.port_trelk_key = portno;
  k.seg_trelk_key = static_cast<uint16_t>(me.segfd);
  k.host_trelk_key = me.host;
  k.base_trelk_key = reinterpret_cast<uintptr_t>(addr);
  k.ctx_trelk_key = c->serial;
  std::memcpy(key, &k, sizeof k);
  c->regs.push_back(static_cast<uint32_t>(id));
  return ok(rqs);
}

uint32_t t_dereg(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, void *key, uint32_t flags, uint64_t) {
  INJECT("trelk.dereg", "ctx=%p port=%p key=%p flags=0x%x", (void *)pc, port, key, flags);
  CHECK_CTX("trelk_dereg");
  if (port && !port_of(c, port))
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_dereg", "bad port %p", port);
  trelk_key k;
  if (!key) return fail(err, rqs, TRELK_ERROR, TRELK_EBADKEY, 0, "trelk_dereg", "no key");
  std::memcpy(&k, key, sizeof k);
  Proc &me = proc();
  auto it = std::find(c->regs.begin(), c->regs.end(), k.id_trelk_key);
  // reg_free() acts as well as tests, so it has to stay last: it is reached only if the key
  // belongs to this process, incarnation and context and its id is listed. A second call with the
  // same key fails because the id is no longer in c->regs.
  if (k.magic_trelk_key != TRELK_KEY_MAGIC || k.pid_trelk_key != static_cast<uint32_t>(me.pid) ||
      k.inc_trelk_key != me.inc || k.ctx_trelk_key != c->serial || it == c->regs.end() ||
      !reg_free(k.id_trelk_key, k.gen_trelk_key))
    return fail(err, rqs, TRELK_ERROR, TRELK_EBADKEY, 0, "trelk_dereg", "not a live registration of this context");
  c->regs.erase(it);
  return ok(rqs);
}

void dump_line(Ctx *c, const trelk_dumpreq *d, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void dump_line(Ctx *c, const trelk_dumpreq *d, const char *fmt, ...) {
  char b[512];
  // Indentation stops at 64, well inside the 512 bytes. The text is then written over the
  // terminator of the spaces and cut at the end of the buffer. It goes to the request's own line
  // function if there is one, else to the context's trace, else to stderr.
  int ind = static_cast<int>(d->indent_trelk_dumpreq > 64 ? 64 : d->indent_trelk_dumpreq);
  std::snprintf(b, sizeof b, "%*s", ind, "");
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b + ind, sizeof b - static_cast<size_t>(ind), fmt, ap);
  va_end(ap);
  if (d->linecb_trelk_dumpreq)
    d->linecb_trelk_dumpreq(b);
  else if (c->trace)
    c->trace(c->logarg, "%s\n", b);
  else
    std::fprintf(stderr, "%s\n", b);
}

uint32_t t_mod(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *req, trelkext *ext) {
  const trelk_modreq *m = static_cast<const trelk_modreq *>(req);
  INJECT("trelk.mod", "ctx=%p code=%u op1=0x%llx op2=0x%llx op3=%u op4=0x%llx ext=%s", (void *)pc,
         m ? m->code_trelk_modreq : 0u, m ? (unsigned long long)m->op1_trelk_modreq : 0ull,
         m ? (unsigned long long)m->op2_trelk_modreq : 0ull, m ? m->op3_trelk_modreq : 0u,
         m ? (unsigned long long)m->op4_trelk_modreq : 0ull, ext_str(ext).c_str());
  CHECK_CTX("trelk_mod");
  if (!m || m->one_trelk_modreq != 1)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_mod", "bad request record");
  switch (m->code_trelk_modreq) {
    case TRELK_MOD_CONNDATA: {
      uint64_t len = m->op2_trelk_modreq;
      const uint8_t *d = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(m->op1_trelk_modreq));
      if (len > TRELK_MAX_CONNDATA || (len && !d))
        return fail(err, rqs, TRELK_ERROR, len > TRELK_MAX_CONNDATA ? TRELK_E2BIG : TRELK_EINVAL, 0, "trelk_mod",
                    "connection data of %llu bytes", (unsigned long long)len);
      // The bytes are copied, so the caller may reuse its area. They go into the hello of
      // connections opened from now on; those already open are not told. A length of zero removes
      // the data.
      c->conndata.assign(d, d + len);
      return ok(rqs);
    }
    case TRELK_MOD_DUMP: {
      // The same memory is read through a second record type here, so both must begin with the
      // same fields.
      const trelk_dumpreq *d = static_cast<const trelk_dumpreq *>(req);
      if (d->level_trelk_dumpreq < 1 || d->level_trelk_dumpreq > 2)
        return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_mod", "dump level %u", d->level_trelk_dumpreq);
      const trelkext *nr = ext_find(ext, reservedTRELKEXTTYPE, TRELKEXT_SUB_TPID);
      const trelk_pid *only = nullptr;
      // The payload holds the address of a port id and not the id itself. Only its port number is
      // used to pick the port to print, and an id that is not valid picks them all.
      if (nr && nr->payload_trelkext) std::memcpy(&only, nr->payload_trelkext, sizeof only);
      dump_line(c, d, "TRELK context %p serial %u pid %u ports %zu queues %zu registrations %zu pending %zu",
                (void *)pc, c->serial, static_cast<unsigned>(proc().pid), c->ports.size(), c->ncqs.size(),
                c->regs.size(), c->pending.size());
      for (Port *p : c->ports) {
        if (only && pid_valid(only) && only->port_trelk_pid != p->addr.port_trelk_pid) continue;
        dump_line(c, d, "  port %p number %u trans %u posted %zu inbox %zu out %zu in %zu", (void *)p->obj,
                  p->addr.port_trelk_pid, p->trans, p->posted.size(), p->inbox.size(), p->out.size(), p->in.size());
        if (d->level_trelk_dumpreq >= 2)
          for (auto &kv : p->out)
            dump_line(c, d, "    to pid %u port %u%s%s%s", kv.second->peer.pid_trelk_pid,
                      kv.second->peer.port_trelk_pid, kv.second->want_out ? " waiting for room" : "",
                      kv.second->want_credit ? " waiting for a buffer" : "",
                      kv.second->verdict_due ? " waiting for the verdict" : "");
      }
      if (d->level_trelk_dumpreq >= 2)
        for (Ncq *q : c->ncqs) dump_line(c, d, "  queue \"%s\" pending %u", q->name.c_str(), q->count);
      return ok(rqs);
    }
    case TRELK_MOD_PASS13: c->mod13 = m->op1_trelk_modreq ^ m->op2_trelk_modreq; return ok(rqs);
    case TRELK_MOD_PASS14: c->mod14 = m->op2_trelk_modreq; return ok(rqs);
    case TRELK_MOD_RQUE: {
      void *port = reinterpret_cast<void *>(static_cast<uintptr_t>(m->op1_trelk_modreq));
      const trelk_pid *peer = reinterpret_cast<const trelk_pid *>(static_cast<uintptr_t>(m->op4_trelk_modreq));
      // Checks its two arguments and changes nothing.
      if (!port_of(c, port) || !pid_valid(peer))
        return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_mod", "bad port or peer");
      return ok(rqs);
    }
    default:
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_mod", "unknown modify code %u", m->code_trelk_modreq);
  }
}

uint32_t t_send(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, const void *peer, const trelk_vec *vec,
                uint32_t cnt, uint64_t cookie, uint32_t signaled, uint32_t flags, uint64_t, uint64_t, void *hint,
                trelkext *ext) {
  const trelk_pid *pa = static_cast<const trelk_pid *>(peer);
  INJECT("trelk.send", "ctx=%p port=%p peer=%u/%u cnt=%u len0=%llu cookie=0x%llx signaled=%u flags=0x%x hint=%p ext=%s",
         (void *)pc, port, pa ? pa->pid_trelk_pid : 0u, pa ? pa->port_trelk_pid : 0u, cnt,
         vec && cnt ? (unsigned long long)vec[0].len_trelk_vec : 0ull, (unsigned long long)cookie, signaled, flags,
         hint, ext_str(ext).c_str());
  CHECK_CTX("trelk_send");
  Port *p = port_of(c, port);
  if (!p) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_send", "bad port %p", port);
  if (!pid_valid(pa)) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_send", "bad peer address");
  uint64_t total = 0;
  if (!vecs_ok(vec, cnt, &total))
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_send", "bad vectors (count %u)", cnt);
  if (total > static_cast<uint64_t>(knob("trelk.max_msg", TRELK_MAX_MSG)))
    return fail(err, rqs, TRELK_ERROR, TRELK_E2BIG, E2BIG, "trelk_send", "message of %llu bytes",
                (unsigned long long)total);
  uint32_t e = 0;
  int se = 0;
  uint64_t bytes = 0;
  trelk_pid dst = *pa;
  // When this says done, the payload has been copied out of the caller's vectors. The memory may
  // be reused at once, even though the completion is still to be reported.
  uint32_t st = send_frame(c, p, dst, vec, cnt, &bytes, &e, &se);
  if (st != TRELK_DONE)
    return fail(err, rqs, st, e, se, "trelk_send", "send to pid %u port %u: %s", dst.pid_trelk_pid, dst.port_trelk_pid,
                se ? std::strerror(se) : "failed");
  // "In progress" promises a notification with the cookie; cookie 0 names
  // no operation (a synchronous send), so such a send is done here.
  if (signaled && cookie != 0 && !(flags & TRELK_RQF_NOCB) && p->scq) {
    trelk_notify &n = straight_slot(c, p, dst);
    notify_base(&n, p, trelknotifySEND, cookie);
    n.op_trelk_notify = flags;
    n.bytes_trelk_notify = bytes;
    return ok(rqs, TRELK_INPROGRESS);
  }
  return ok(rqs);
}

// Turns the errno of a copy between processes into a transport error. It is passed in rather than
// read from errno, as some callers find the failure themselves and name EFAULT.
uint32_t mem_fail(trelk_err *err, lrqs *rqs, const char *fn, int se, pid_t pid, bool write) {
  if (se == EPERM || se == EACCES)
    return fail(err, rqs, TRELK_ERROR, TRELK_EPERM, se, fn,
                "%s of pid %d not permitted: the peer runs as another user, is not dumpable, or ptrace is "
                "restricted",
                write ? "process_vm_writev" : "process_vm_readv", static_cast<int>(pid));
  if (se == ESRCH) return fail(err, rqs, TRELK_ERROR, TRELK_EPEERDOWN, se, fn, "pid %d is gone", static_cast<int>(pid));
  if (se == EFAULT)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, se, fn, "a vector of pid %d names memory that is not there",
                static_cast<int>(pid));
  return fail(err, rqs, TRELK_ERROR, TRELK_EIO, se, fn, "%s of pid %d: %s",
              write ? "process_vm_writev" : "process_vm_readv", static_cast<int>(pid), std::strerror(se));
}

// The key of a request's (first) remote region, when it is a key at all.
const trelk_key *first_key(const trelk_rdma_req *rq, bool gather) {
  // Used only to choose the road. Null is no error yet: the request then takes the local road,
  // whose checks report what is wrong with it.
  const trelk_rspec *rs = rq->rspec_trelk_rdma_req;
  if (!rs || (gather && rq->mcnt_trelk_rdma_req == 0)) return nullptr;
  const auto *k = static_cast<const trelk_key *>(rs->key_trelk_rspec);
  return k && k->magic_trelk_key == TRELK_KEY_MAGIC ? k : nullptr;
}

// A one-sided operation on registrations of a process on another host:
// the same checks of the request, the data moved by the UCX node, the
// completion delivered by a later pass (or waited for here when nobody
// asks one).
uint32_t rdma_other_host(trelk_err *err, lrqs *rqs, Ctx *c, Port *p, const trelk_rdma_req *rq, trelk_cmpl_fn fn,
                         const iovec *lv, int nl, uint64_t L) {
#if TRELK_WITH_UCX
  const uint32_t fl = rq->flags_trelk_rdma_req;
  const bool write = (fl & TRELK_RQF_WRITE) != 0, gather = (fl & TRELK_RQF_GATHER) != 0;
  RmaRegion rg[TRELK_MAX_VECS];
  int nr = 0;
  uint64_t moved = 0;
  const trelk_key *owner = nullptr;
  // Not tested for null here: the caller comes this way only after first_key() found a key behind
  // this pointer.
  const trelk_rspec *rs = rq->rspec_trelk_rdma_req;
  const uint64_t cnt = gather ? rq->mcnt_trelk_rdma_req : 1;
  if (gather && cnt > TRELK_MAX_VECS)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "bad gather regions");
  if (!gather && rs->len_trelk_rspec < L)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "remote length %llu below local %llu",
                (unsigned long long)rs->len_trelk_rspec, (unsigned long long)L);
  for (uint64_t i = 0; i < cnt; i++) {
    const auto *k = static_cast<const trelk_key *>(rs[i].key_trelk_rspec);
    if (!k || k->magic_trelk_key != TRELK_KEY_MAGIC)
      return fail(err, rqs, TRELK_ERROR, TRELK_EBADKEY, 0, "trelk_rdma", "gather region %llu: not a transport key",
                  (unsigned long long)i);
    // All regions go to one process in one request, so host, process and incarnation must agree
    // with those of the region before.
    if (owner && (owner->host_trelk_key != k->host_trelk_key || owner->pid_trelk_key != k->pid_trelk_key ||
                  owner->inc_trelk_key != k->inc_trelk_key))
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "gather regions of several processes");
    owner = k;
    // A gather names the length of each region. A plain transfer moves as much as the local
    // vectors hold, even if the remote region is longer.
    const uint64_t len = gather ? rs[i].len_trelk_rspec : L;
    rg[nr++] = RmaRegion{
        {k->pid_trelk_key, k->inc_trelk_key, k->id_trelk_key, k->gen_trelk_key}, rs[i].raddr_trelk_rspec, len};
    moved += len;
  }
  if (moved > L)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "regions (%llu bytes) exceed local room (%llu)",
                (unsigned long long)moved, (unsigned long long)L);
  uint64_t mtotal = 0;
  // The same count means two things: the number of remote regions in a gather, and the number of
  // message vectors otherwise. A gather therefore never carries a message.
  const uint32_t mcnt = gather ? 0 : static_cast<uint32_t>(rq->mcnt_trelk_rdma_req);
  if (mcnt) {
    if (mcnt > TRELK_MAX_VECS || !vecs_ok(rq->mvec_trelk_rdma_req, mcnt, &mtotal))
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "bad message vectors");
    if (owner->port_trelk_key == 0)
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "key names no port for the message");
  }
  const pid_t pid = static_cast<pid_t>(owner->pid_trelk_key);
  // The node copies from and into the caller's vectors: they must be memory.
  for (int i = 0; i < nl; i++)
    if (write ? !c->mem.readable(lv[i].iov_base, lv[i].iov_len) : !c->mem.writable(lv[i].iov_base, lv[i].iov_len))
      return mem_fail(err, rqs, "trelk_rdma", EFAULT, pid, write);
  const char *why = "";
  int se = 0;
  const uint64_t peer = rma_peer(owner, &why);
  if (peer == 0)
    return fail(err, rqs, TRELK_ERROR, TRELK_EPEERDOWN, ECONNREFUSED, "trelk_rdma", "pid %d: %s", static_cast<int>(pid),
                why);
  trelk_pid dst = key_owner(owner);
  // With no function, no send queue and no message there is nothing left to do or report later, so
  // the transfer is waited for here.
  if (!fn && !p->scq && mcnt == 0) {
    if (uint32_t e = rma_post_wait(peer, write, lv, nl, rg, nr, &se, &why))
      return fail(err, rqs, TRELK_ERROR, e, se, "trelk_rdma", "remote key: %s", why);
    return ok(rqs);
  }
  RemoteEnd end{p, dst, fn, {}, {}, 0, 0, ""};
  notify_base(&end.n, p, trelknotifyRDMA, rq->cookie_trelk_rdma_req);
  end.n.op_trelk_notify = fl;
  end.n.tag_trelk_notify = rq->tag_trelk_rdma_req;
  end.n.bytes_trelk_notify = moved + mtotal;
  // Copies the list of vectors, not the bytes they name. The message is sent by a later pass, so
  // the caller must leave its memory alone until the completion comes.
  if (mcnt) end.msg.assign(rq->mvec_trelk_rdma_req, rq->mvec_trelk_rdma_req + mcnt);
  if (uint32_t e = rma_post_ctx(c, peer, write, lv, nl, rg, nr, end, &se, &why))
    return fail(err, rqs, TRELK_ERROR, e, se, "trelk_rdma", "remote key: %s", why);
  return ok(rqs, fn || p->scq ? TRELK_INPROGRESS : TRELK_DONE);
#else
  (void)c, (void)p, (void)rq, (void)fn, (void)lv, (void)nl, (void)L;
  return fail(err, rqs, TRELK_ERROR, TRELK_EPEERDOWN, 0, "trelk_rdma", "no road to other hosts");
#endif
}

uint32_t t_rdma(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, const trelk_rdma_req *rq, trelkext *ext) {
  INJECT("trelk.rdma", "ctx=%p port=%p flags=0x%x lcnt=%llu mcnt=%llu raddr=0x%llx cookie=0x%llx tag=%u ext=%s",
         (void *)pc, port, rq ? rq->flags_trelk_rdma_req : 0u, rq ? (unsigned long long)rq->lcnt_trelk_rdma_req : 0ull,
         rq ? (unsigned long long)rq->mcnt_trelk_rdma_req : 0ull,
         rq && rq->rspec_trelk_rdma_req ? (unsigned long long)rq->rspec_trelk_rdma_req->raddr_trelk_rspec : 0ull,
         rq ? (unsigned long long)rq->cookie_trelk_rdma_req : 0ull, rq ? rq->tag_trelk_rdma_req : 0u,
         ext_str(ext).c_str());
  CHECK_CTX("trelk_rdma");
  Port *p = port_of(c, port);
  if (!p) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "bad port %p", port);
  if (!rq) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "no request");
  uint32_t fl = rq->flags_trelk_rdma_req;
  bool ncq_form = (fl & TRELK_RQF_NCQ) != 0;
  trelk_cmpl_fn fn = nullptr;
  // A request asks for its completion in one of two forms. The queue flag wins if both are set,
  // and fn then stays null, which is how the code below tells them apart.
  if (!ncq_form) {
    if (!(fl & TRELK_RQF_CMPLFN) || !rq->cmplfn_trelk_rdma_req)
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "request names no completion (flags 0x%x)", fl);
    fn = rq->cmplfn_trelk_rdma_req;
  }
  bool write = (fl & TRELK_RQF_WRITE) != 0;
  bool gather = (fl & TRELK_RQF_GATHER) != 0;
  if (gather && write) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "a gather is a read");
  uint64_t L = 0;
  // The count is compared before it is narrowed to 32 bits, so one that is too large cannot turn
  // into a small valid one.
  if (rq->lcnt_trelk_rdma_req > TRELK_MAX_VECS ||
      !vecs_ok(rq->lvec_trelk_rdma_req, static_cast<uint32_t>(rq->lcnt_trelk_rdma_req), &L) || L == 0)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "bad local vectors");
  iovec lv[TRELK_MAX_VECS], rv[TRELK_MAX_VECS];
  int nl = static_cast<int>(rq->lcnt_trelk_rdma_req), nr = 0;
  for (int i = 0; i < nl; i++) {
    lv[i].iov_base = reinterpret_cast<void *>(static_cast<uintptr_t>(rq->lvec_trelk_rdma_req[i].addr_trelk_vec));
    lv[i].iov_len = rq->lvec_trelk_rdma_req[i].len_trelk_vec;
  }
  if (const trelk_key *k0 = first_key(rq, gather); k0 && on_other_host(key_owner(k0)))
    return rdma_other_host(err, rqs, c, p, rq, fn, lv, nl, L);
  const trelk_key *owner = nullptr;
  uint64_t moved = 0;
  // Where each remote region is mapped here (the owner's shareable arena).
  uint8_t *direct[TRELK_MAX_VECS] = {};
  // One region that is not mapped here sends the whole request over the copy between processes;
  // the two ways are not mixed in one request.
  bool all_direct = true;
  if (gather) {
    uint64_t cnt = rq->mcnt_trelk_rdma_req;
    const trelk_rspec *rg = rq->rspec_trelk_rdma_req;
    if (!rg || cnt == 0 || cnt > TRELK_MAX_VECS)
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "bad gather regions");
    for (uint64_t i = 0; i < cnt; i++) {
      const trelk_key *k = static_cast<const trelk_key *>(rg[i].key_trelk_rspec);
      int se = 0;
      const char *why = "";
      if (uint32_t ke =
              key_check(k, rg[i].raddr_trelk_rspec, rg[i].len_trelk_rspec, &se, &why, &c->keyseg, &direct[nr]))
        return fail(err, rqs, TRELK_ERROR, ke, se, "trelk_rdma", "gather region %llu: %s", (unsigned long long)i, why);
      if (!direct[nr]) all_direct = false;
      // That copy works on one process id, so the regions of a gather may not belong to different
      // processes. The incarnation tells apart two processes that had the same id.
      if (owner && (owner->pid_trelk_key != k->pid_trelk_key || owner->inc_trelk_key != k->inc_trelk_key))
        return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "gather regions of several processes");
      owner = k;
      rv[nr].iov_base = reinterpret_cast<void *>(static_cast<uintptr_t>(rg[i].raddr_trelk_rspec));
      rv[nr].iov_len = rg[i].len_trelk_rspec;
      moved += rg[i].len_trelk_rspec;
      nr++;
    }
    // The regions may fill less than the local room: 100 and 50 bytes into 200 move 150, and the
    // completion reports 150.
    if (moved > L)
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "regions (%llu bytes) exceed local room (%llu)",
                  (unsigned long long)moved, (unsigned long long)L);
  } else {
    const trelk_rspec *rs = rq->rspec_trelk_rdma_req;
    if (!rs) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "no remote side");
    // A longer remote region is fine; just L bytes of it are used, and the key is checked for that
    // length.
    if (rs->len_trelk_rspec < L)
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "remote length %llu below local %llu",
                  (unsigned long long)rs->len_trelk_rspec, (unsigned long long)L);
    const trelk_key *k = static_cast<const trelk_key *>(rs->key_trelk_rspec);
    int se = 0;
    const char *why = "";
    if (uint32_t ke = key_check(k, rs->raddr_trelk_rspec, L, &se, &why, &c->keyseg, &direct[0]))
      return fail(err, rqs, TRELK_ERROR, ke, se, "trelk_rdma", "remote key: %s", why);
    all_direct = direct[0] != nullptr;
    owner = k;
    rv[0].iov_base = reinterpret_cast<void *>(static_cast<uintptr_t>(rs->raddr_trelk_rspec));
    rv[0].iov_len = L;
    nr = 1;
    moved = L;
  }
  uint64_t mtotal = 0;
  uint32_t mcnt = gather ? 0 : static_cast<uint32_t>(rq->mcnt_trelk_rdma_req);
  if (mcnt) {
    if (mcnt > TRELK_MAX_VECS || !vecs_ok(rq->mvec_trelk_rdma_req, mcnt, &mtotal))
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "bad message vectors");
    if (owner->port_trelk_key == 0)
      return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_rdma", "key names no port for the message");
  }
  pid_t pid = static_cast<pid_t>(owner->pid_trelk_key);
  ssize_t r;
  if (all_direct) {
    // The owner's memory is mapped here: a plain copy, from or into the
    // caller's vectors once they are seen to be memory.
    STUB_INSTR0("trelk.road.arena");
    for (int i = 0; i < nl; i++)
      if (write ? !c->mem.readable(lv[i].iov_base, lv[i].iov_len) : !c->mem.writable(lv[i].iov_base, lv[i].iov_len))
        return mem_fail(err, rqs, "trelk_rdma", EFAULT, pid, write);
    for (int i = 0; i < nr; i++) rv[i].iov_base = direct[i];
    r = write ? iov_copy(rv, nr, lv, nl) : iov_copy(lv, nl, rv, nr);
  } else {
    r = write ? mem_write(pid, lv, nl, rv, nr) : mem_read(pid, lv, nl, rv, nr);
  }
  // A short copy counts as a failure and is reported as a bad address, although part of the data
  // may have been moved.
  if (r != static_cast<ssize_t>(moved)) return mem_fail(err, rqs, "trelk_rdma", r < 0 ? errno : EFAULT, pid, write);
  trelk_pid dst = key_owner(owner);
  if (mcnt) {
    // The message follows the data on this port's connection to the owner.
    uint32_t e = 0;
    int se = 0;
    uint64_t b = 0;
    // The data is in place by now. If there is no room for the message, the caller gets "retry",
    // and repeating the request copies the data a second time.
    uint32_t st = send_frame(c, p, dst, rq->mvec_trelk_rdma_req, mcnt, &b, &e, &se);
    if (st != TRELK_DONE)
      return fail(err, rqs, st, e, se, "trelk_rdma", "message after the data: %s", se ? std::strerror(se) : "failed");
  }
  if (!fn && !p->scq) return ok(rqs);
  // A completion function runs in the next pass; a notification goes to
  // the send queue at once.  Filled in its place (every field is set here).
  trelk_notify *n;
  // The pointer leads into the queue's own slot, so the record has to be completed before anything
  // else is queued.
  if (fn) {
    Pending &pd = c->pending.push_back_slot();
    pd.port = p;
    pd.peer = dst;
    pd.fn = fn;
    n = &pd.n;
  } else {
    n = &straight_slot(c, p, dst);
  }
  notify_base(n, p, trelknotifyRDMA, rq->cookie_trelk_rdma_req);
  n->op_trelk_notify = fl;
  n->tag_trelk_notify = rq->tag_trelk_rdma_req;
  n->bytes_trelk_notify = moved + mtotal;
  return ok(rqs, TRELK_INPROGRESS);
}

// Whether the caller's 8-byte answer area can be written, found out through
// the kernel (a copy to itself) so that a bad pointer fails the request
// before the atomic runs instead of ending the process after it.
bool answer_area_ok(uint64_t addr) {
  // Reads the 8 bytes and writes the same ones back, so the area is proved readable and writable
  // without its contents changing.
  uint64_t tmp = 0;
  iovec l{&tmp, 8}, r{reinterpret_cast<void *>(static_cast<uintptr_t>(addr)), 8};
  return ::process_vm_readv(getpid(), &l, 1, &r, 1, 0) == 8 && ::process_vm_writev(getpid(), &l, 1, &r, 1, 0) == 8;
}

uint32_t t_atomic(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, const trelk_atomic_req *rq, trelkext *ext) {
  INJECT("trelk.atomic", "ctx=%p port=%p flags=0x%x opnd1=0x%llx opnd2=0x%llx raddr=0x%llx cookie=0x%llx ext=%s",
         (void *)pc, port, rq ? rq->flags_trelk_atomic_req : 0u,
         rq ? (unsigned long long)rq->opnd1_trelk_atomic_req : 0ull,
         rq ? (unsigned long long)rq->opnd2_trelk_atomic_req : 0ull,
         rq && rq->rspec_trelk_atomic_req ? (unsigned long long)rq->rspec_trelk_atomic_req->raddr_trelk_rspec : 0ull,
         rq ? (unsigned long long)rq->cookie_trelk_atomic_req : 0ull, ext_str(ext).c_str());
  CHECK_CTX("trelk_atomic");
  Port *p = port_of(c, port);
  if (!p) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_atomic", "bad port %p", port);
  if (!rq || !rq->rspec_trelk_atomic_req)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_atomic", "no request or remote side");
  const trelk_rspec *rs = rq->rspec_trelk_atomic_req;
  if (rs->len_trelk_rspec != 8 || (rs->raddr_trelk_rspec & 7))
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_atomic", "needs 8 aligned bytes (0x%llx, %llu)",
                (unsigned long long)rs->raddr_trelk_rspec, (unsigned long long)rs->len_trelk_rspec);
  const trelk_key *k = static_cast<const trelk_key *>(rs->key_trelk_rspec);
  int se = 0;
  const char *why = "";
  // The magic is tested first, as only a real key can be asked for its owner's host. For another
  // host the key is not checked here; the owner's side does that when it runs the operation.
  const bool other_host = k && k->magic_trelk_key == TRELK_KEY_MAGIC && on_other_host(key_owner(k));
  if (uint32_t ke = other_host ? 0 : key_check(k, rs->raddr_trelk_rspec, 8, &se, &why, &c->keyseg))
    return fail(err, rqs, TRELK_ERROR, ke, se, "trelk_atomic", "remote key: %s", why);
  // Before the atomic, because the operation cannot be taken back once the remote word has
  // changed.
  if (rq->result_trelk_atomic_req && !answer_area_ok(rq->result_trelk_atomic_req))
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_atomic", "answer area 0x%llx is not writable memory",
                (unsigned long long)rq->result_trelk_atomic_req);
  bool cas = (rq->flags_trelk_atomic_req & TRELK_RQF_CAS) != 0;
  // A mask of zero stands for all 64 bits. Masks are applied to the operands and not to the remote
  // word: operand 0x1234 with mask 0xff is used as 0x34.
  uint64_t m1 = rq->mask1_trelk_atomic_req ? rq->mask1_trelk_atomic_req : ~0ull;
  uint64_t m2 = rq->mask2_trelk_atomic_req ? rq->mask2_trelk_atomic_req : ~0ull;
  uint64_t old = 0;
  pid_t pid = static_cast<pid_t>(k->pid_trelk_key);
  const char *table_why = nullptr;
  if (other_host) {
#if TRELK_WITH_UCX
    // Run by the owner's transport under its host's lock table.
    const uint64_t peer = rma_peer(k, &why);
    if (peer == 0)
      return fail(err, rqs, TRELK_ERROR, TRELK_EPEERDOWN, ECONNREFUSED, "trelk_atomic", "pid %d: %s",
                  static_cast<int>(pid), why);
    const RmaTarget t{k->pid_trelk_key, k->inc_trelk_key, k->id_trelk_key, k->gen_trelk_key};
    if (uint32_t e = rma_atomic(peer, t, rs->raddr_trelk_rspec, cas, rq->opnd1_trelk_atomic_req & m1,
                                rq->opnd2_trelk_atomic_req & m2, &old, &se, &why))
      return fail(err, rqs, TRELK_ERROR, e, se, "trelk_atomic", "remote key: %s", why);
#else
    return fail(err, rqs, TRELK_ERROR, TRELK_EPEERDOWN, 0, "trelk_atomic", "no road to other hosts");
#endif
  } else if (atomic_op(pid, k->inc_trelk_key, rs->raddr_trelk_rspec, cas, rq->opnd1_trelk_atomic_req & m1,
                       rq->opnd2_trelk_atomic_req & m2, &old, &table_why) != 0) {
    // The lock table's own trouble is told apart from failures to reach the peer's memory, which
    // go through mem_fail().
    if (table_why)
      return fail(err, rqs, TRELK_ERROR, TRELK_EIO, errno, "trelk_atomic",
                  "the host's atomics lock table /dev/shm/trelk1-atomics-%u %s", static_cast<unsigned>(geteuid()),
                  table_why);
    return mem_fail(err, rqs, "trelk_atomic", errno, pid, true);
  }
  if (rq->result_trelk_atomic_req)
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(rq->result_trelk_atomic_req)), &old, 8);
  if (!p->scq) return ok(rqs);
  trelk_notify &n = straight_slot(c, p, key_owner(k));
  notify_base(&n, p, trelknotifyATOMIC, rq->cookie_trelk_atomic_req);
  n.op_trelk_notify = rq->flags_trelk_atomic_req;
  n.bytes_trelk_notify = 8;
  // The old value is given twice if both are wanted: in the caller's answer area, written before
  // this call returns, and in the notification.
  n.result_trelk_notify = old;
  return ok(rqs, TRELK_INPROGRESS);
}

uint32_t t_recv(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *msg, void *from, const trelk_vec *vec, uint32_t cnt,
                uint32_t *len) {
  INJECT("trelk.recv", "ctx=%p msg=%p cnt=%u", (void *)pc, msg, cnt);
  CHECK_CTX("trelk_recv");
  InMsg *m = static_cast<InMsg *>(msg);
  // The pointer is compared with the message being dispatched before anything is read through it,
  // so one kept from an earlier dispatch is refused without being touched.
  if (!m || m != c->cur_msg || m->magic != kMsgMagic)
    return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_recv", "not the message being dispatched");
  uint64_t room = 0;
  if (!vecs_ok(vec, cnt, &room)) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_recv", "bad vectors");
  // Nothing is copied in part. The message stays as it is, and the handler may call again with
  // more room.
  if (m->data.size() > room)
    return fail(err, rqs, TRELK_ERROR, TRELK_E2BIG, E2BIG, "trelk_recv", "message of %zu bytes, room for %llu",
                m->data.size(), (unsigned long long)room);
  size_t off = 0;
  for (uint32_t i = 0; i < cnt && off < m->data.size(); i++) {
    // Fills the vectors in turn: a message of 10 bytes over vectors of 4 and 8 gives 4 bytes to
    // the first and 6 to the second. The true length goes back through len.
    size_t n = std::min<size_t>(vec[i].len_trelk_vec, m->data.size() - off);
    std::memcpy(reinterpret_cast<void *>(static_cast<uintptr_t>(vec[i].addr_trelk_vec)), m->data.data() + off, n);
    off += n;
  }
  if (from) std::memcpy(from, &m->from, sizeof m->from);
  if (len) *len = static_cast<uint32_t>(m->data.size());
  return ok(rqs);
}

// Returns the number of messages handled and not a status. A failure therefore also returns 0 and
// is told apart through rqs and err.
uint32_t t_dispatch(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, trelk_dispatch_fn fn, uint32_t max) {
  {
    uint32_t ie = 0;
    if (int st = STUB_INSTR_E("trelk.dispatch", &ie, "ctx=%p port=%p max=%u", (void *)pc, port, max)) {
      fail(err, rqs, static_cast<uint32_t>(st), ie, 0, "trelk_dispatch", "injected");
      return 0;
    }
  }
  Ctx *c = ctx_of(pc);
  if (!c || !fn) {
    fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_dispatch", "bad context or handler");
    return 0;
  }
  Port *only = nullptr;
  if (port && !(only = port_of(c, port))) {
    fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_dispatch", "bad port %p", port);
    return 0;
  }
  // The connections are looked at only when no message is waiting. This pass is a full one, so it
  // takes new connections and socket frames in at once.
  if (inbox_count(c, only) == 0) pass(c, 0, nullptr, true);
  uint32_t n = 0;
  c->depth++;
  while (!max || n < max) {
    if (ctx_of(pc) != c) return n;
    Port *p = nullptr;
    // Searched from the first port each time, because a handler may create or delete ports. It
    // also means that an earlier port's inbox is emptied before a later one is served.
    for (Port *q : c->ports)
      if ((!only || q == only) && !q->inbox.empty()) {
        p = q;
        break;
      }
    if (!p) break;
    InMsg *m = p->inbox.front();
    p->inbox.pop_front();
    resume_reading(c, p);
    // A handler may dispatch again, so the outer message is remembered and put back; t_recv()
    // accepts no message but the current one.
    InMsg *prev = c->cur_msg;
    c->cur_msg = m;
    fn(pc, m, p->cookie);
    // The message is gone after its handler returns, whether or not the handler fetched it with
    // t_recv().
    m->magic = 0;
    delete m;
    n++;
    // The handler may have ended the context. In that case neither cur_msg nor depth may be
    // touched any more.
    if (ctx_of(pc) != c) return n;
    c->cur_msg = prev;
    if (only && !port_alive(c, only)) break;
  }
  c->depth--;
  reap(c);
  ok(rqs);
  return n;
}

uint32_t wait_common(trelk_err *err, lrqs *rqs, Ctx *c, uint32_t tmo_ms, bool want_cmpl, bool *slept, const char *fn) {
  // Both counts are taken before the first pass, so what that pass delivers already ends the wait.
  uint64_t d0 = c->delivered;
  size_t q0 = 0;
  for (Ncq *q : c->ncqs) q0 += q->count;
  bool intr = false;
  uint32_t w = pass(c, 0, nullptr);
  uint64_t start = tmo_ms ? now_ms() : 0;
  // A waiting message always ends the wait, and so does any work done by the last pass. A caller
  // that wants completions is also released by those that arrived since the start, be they
  // delivered or newly counted on a queue.
  auto done = [&]() {
    if (inbox_count(c, nullptr)) return true;
    if (!want_cmpl) return w > 0;
    size_t q = 0;
    for (Ncq *x : c->ncqs) q += x->count;
    return c->delivered != d0 || q > q0 || w > 0;
  };
  while (tmo_ms && !done()) {
    // Recomputed each round, since a pass may return early: of 100 ms with 30 gone, the next pass
    // may wait 70. A timeout of zero never enters the loop and answers after the one pass above.
    uint64_t el = now_ms() - start;
    if (el >= tmo_ms) break;
    *slept = true;
    w = pass(c, static_cast<int>(tmo_ms - el), &intr);
    if (ctx_of(c->pub) != c) return ok(rqs);
    if (intr) return fail(err, rqs, TRELK_RETRY, TRELK_EINTR, EINTR, fn, "interrupted");
  }
  if (done()) return ok(rqs);
  return fail(err, rqs, TRELK_RETRY, TRELK_ETIMEDOUT, ETIMEDOUT, fn, "timed out after %u ms", tmo_ms);
}

uint32_t t_wait(trelk_err *err, lrqs *rqs, trelk_ctx *pc, uint32_t tmo_ms, uint32_t *pending, uint32_t *other,
                uint64_t) {
  INJECT("trelk.wait", "ctx=%p tmo=%u", (void *)pc, tmo_ms);
  CHECK_CTX("trelk_wait");
  uint64_t d0 = c->delivered;
  bool slept = false;
  uint32_t st = wait_common(err, rqs, c, tmo_ms, false, &slept, "trelk_wait");
  if (ctx_of(pc) != c) return st;
  // Counted even when the wait failed or timed out, so the caller can trust both numbers with any
  // status as long as the context exists.
  if (pending) *pending = static_cast<uint32_t>(inbox_count(c, nullptr));
  if (other) *other = static_cast<uint32_t>(c->delivered - d0);
  return st;
}

uint32_t t_wait_cmpl(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, uint64_t, uint64_t, uint32_t maxcmpl,
                     uint64_t, uint64_t, uint32_t tmo_ms, uint64_t, uint64_t, uint32_t *yld, uint64_t *spent, uint64_t,
                     trelkext *ext) {
  INJECT("trelk.wait_cmpl", "ctx=%p port=%p max=%u tmo=%u ext=%s", (void *)pc, port, maxcmpl, tmo_ms,
         ext_str(ext).c_str());
  CHECK_CTX("trelk_wait_cmpl");
  uint64_t t0 = now_ms();
  bool slept = false;
  uint32_t st = wait_common(err, rqs, c, tmo_ms, true, &slept, "trelk_wait_cmpl");
  if (spent) *spent = now_ms() - t0;
  // Only ever set to 1 and never cleared, so a caller that wants to read it has to clear it first.
  if (yld && slept) *yld = 1;
  return st;
}

uint32_t t_wait_fds(trelk_err *err, lrqs *rqs, trelk_ctx *pc, uint32_t, uint32_t tmo_ms, uint64_t flags, void *fds,
                    uint32_t fdcap, uint32_t *numfds, uint64_t, uint64_t) {
  INJECT("trelk.wait_fds", "ctx=%p tmo=%u flags=0x%llx fds=%p cap=%u", (void *)pc, tmo_ms, (unsigned long long)flags,
         fds, fdcap);
  CHECK_CTX("trelk_wait_fds");
  bool slept = false;
  lrqs tmp{0, 0};
  // The wait gets a private result record and no error area: running out of time is the usual case
  // here and is worded anew below, and only the interruption is picked out of tmp.
  uint32_t st = wait_common(nullptr, &tmp, c, tmo_ms, true, &slept, "trelk_wait_fds");
  if (st == TRELK_DONE) return ok(rqs);
  // Every answer but "done" hands back the descriptor, also an interrupted
  // wait: callers take an answer without descriptors for a broken promise.
  if (fds && fdcap >= 1) {
    // This is the context's own epoll descriptor and not a duplicate.
    static_cast<int *>(fds)[0] = c->epfd;
    if (numfds) *numfds = 1;
  } else if (numfds) {
    *numfds = 0;
  }
  // The caller may sleep on the descriptor whenever it is outside the
  // transport from now on: what comes through memory must make it readable.
  c->fd_wait = true;
  // Without this, something that came in between the last pass and the arming would leave the
  // descriptor quiet, and the caller would sleep although there is work.
  if (arm_all(c)) wake_self(c);
  if (tmp.err == TRELK_EINTR) return fail(err, rqs, TRELK_RETRY, TRELK_EINTR, EINTR, "trelk_wait_fds", "interrupted");
  return fail(err, rqs, TRELK_RETRY, TRELK_ETIMEDOUT, 0, "trelk_wait_fds", "nothing yet: poll the descriptors");
}

uint32_t t_procfds(trelk_ctx *pc, uint64_t a, uint64_t b, uint64_t cc) {
  if (STUB_INSTR("trelk.procfds", "ctx=%p a=0x%llx b=%llu c=%llu", (void *)pc, (unsigned long long)a,
                 (unsigned long long)b, (unsigned long long)cc))
    return 0;
  Ctx *c = ctx_of(pc);
  if (!c) return 0;
  uint64_t d0 = c->delivered;
  pass(c, 0, nullptr, true);  // the descriptors were found ready: look at all of them
  if (ctx_of(pc) != c) return 0;
  // Counts completions only. Messages that arrived do not show in this number.
  return static_cast<uint32_t>(c->delivered - d0);
}

uint32_t t_pause(trelk_ctx *pc, uint32_t n) {
  if (STUB_INSTR("trelk.pause", "ctx=%p n=%u", (void *)pc, n)) return 1;
  if (n > 16) n = 16;
  // At least one yield, also for n = 0, and never more than 16.
  for (uint32_t i = 0; i < (n ? n : 1); i++) ::sched_yield();
  return 1;
}

uint32_t t_sends_pending(trelk_ctx *pc, void *port) {
  if (STUB_INSTR("trelk.sends_pending", "ctx=%p port=%p", (void *)pc, port)) return 0;
  Ctx *c = ctx_of(pc);
  if (!c) return 0;
  Port *only = nullptr;
  if (port && !(only = port_of(c, port))) return 0;
  uint32_t n = 0;
  for (const Pending &pd : c->pending)
    if (!only || pd.port == only) n++;
  // Completions queued straight count until the next pass, as they did
  // when they waited for it.
  for (Ncq *q : c->ncqs)
    for (const NcqEntry &e : q->q)
      if (e.epoch == c->epoch && e.port && (!only || e.port == only)) n++;
  for (Port *p : c->ports) {
    if (only && p != only) continue;
    // Counts connections and not frames: one that waits for room, or whose frames the peer has not
    // read yet, adds one however much is on it.
    for (auto &kv : p->out)
      if (kv.second->want_out || wire().unread(kv.second->h) > 0) n++;
  }
#if TRELK_WITH_UCX
  // One-sided operations to other hosts until their completions are handed out.
  n += rma_ctx_pending(c, only);
#endif
  return n;
}

uint32_t t_disconnect(trelk_err *err, lrqs *rqs, trelk_ctx *pc, void *port, const void *peer, trelkext *ext) {
  const trelk_pid *pa = static_cast<const trelk_pid *>(peer);
  INJECT("trelk.disconnect", "ctx=%p port=%p peer=%u/%u ext=%s", (void *)pc, port, pa ? pa->pid_trelk_pid : 0u,
         pa ? pa->port_trelk_pid : 0u, ext_str(ext).c_str());
  CHECK_CTX("trelk_disconnect");
  Port *p = port_of(c, port);
  if (!p) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_disconnect", "bad port %p", port);
  if (!pid_valid(pa)) return fail(err, rqs, TRELK_ERROR, TRELK_EINVAL, 0, "trelk_disconnect", "bad peer address");
  // Copied first, because completion functions run during the flush and may change the memory the
  // caller's pointer leads to, while the address is needed after it.
  trelk_pid dst = *pa;
  // Forgets an earlier refusal, so the next send to this peer connects again and asks for a new
  // verdict.
  p->refused.erase(pid_key(dst));
  flush_pending(c, p, &dst, TRELK_EFLUSHED);
  auto it = p->out.find(pid_key(dst));
  if (it != p->out.end()) conn_close(c, it->second);
  // Collected before closing, because conn_close() erases from p->in and would upset the loop over
  // it.
  std::vector<Conn *> ins;
  for (Conn *k : p->in)
    if (same_port(k->peer, dst)) ins.push_back(k);
  for (Conn *k : ins) conn_close(c, k);
  reap(c);
  return ok(rqs);
}

}  // namespace

namespace tk {

// Fills in the entries of the caller's context that this code serves and leaves its other fields
// alone.
void install_port_ops(trelk_ctx *pc) {
  pc->trelk_pcreate = t_pcreate;
  pc->trelk_pdel = t_pdel;
  pc->trelk_port_umode = t_umode;
  pc->trelk_post_recv = t_post_recv;
  pc->trelk_reg = t_reg;
  pc->trelk_dereg = t_dereg;
  pc->trelk_mod = t_mod;
  pc->trelk_send = t_send;
  pc->trelk_rdma = t_rdma;
  pc->trelk_atomic = t_atomic;
  pc->trelk_recv = t_recv;
  pc->trelk_dispatch = t_dispatch;
  pc->trelk_wait = t_wait;
  pc->trelk_wait_cmpl = t_wait_cmpl;
  pc->trelk_wait_fds = t_wait_fds;
  pc->trelk_procfds = t_procfds;
  pc->trelk_pause = t_pause;
  pc->trelk_sends_pending = t_sends_pending;
  pc->trelk_disconnect = t_disconnect;
}

}  // namespace tk
