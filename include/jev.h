/* jev: message queues over the trelk transport (public interface).
 *
 * A client fills a jev_initargs record (with an optional jev_ccb callback
 * record and a chain of trelkext extension records) and calls jev_init. The
 * returned context carries, in its public head, the table of operations
 * (jev_ops, and through its last word jev_ops2) through which the client
 * reaches every other operation: jev_ctx_ops(ctx)->create_jev_ops(ctx, ...).
 *
 * Results. Operations report through a jev_rqs status pair {ret, err}, written
 * below as {ret, err} in numbers: ret 0 JEV_SUCC, 1 JEV_FAIL, 2 JEV_RETRY (a
 * temporary shortage: try again), 3 JEV_INPROGRESS (accepted; a completion
 * follows); err a JEV_ERR_* code (transport error numbers are mapped onto the
 * same space). So {1, 4} is {JEV_FAIL, JEV_ERR_INVAL}, {2, 8} {JEV_RETRY,
 * JEV_ERR_NOMEM}, {1, 14} {JEV_FAIL, JEV_ERR_CTXDOWN}. An operation that
 * returns a u32 status returns the ret it wrote, unless it says otherwise.
 *
 * Initialisation and the gate. jev_init finishes the context at once when no
 * transport is named, with jevinitFORCE, or with REG_ALLOC, REG_USE or
 * REG_ALLOC_SHPD; otherwise the second stage is left to the first "gated"
 * operation: register, create, create_drmq, open, op, direct_op, wait,
 * wait_fds and set_port_attr. A gated operation on a context whose second
 * stage is pending runs it first and fails with its status when it fails
 * (after a {2, ...} failure the next gated operation tries again); on a
 * context whose second stage failed, or that jev_fini is closing, it fails
 * with {1, 14}. Operations outside the gate check only their handles.
 *
 * Threads. The library creates no thread and takes no lock: a context and
 * everything it owns is used by one thread at a time. Every client callback
 * (read, completion, write space, accept) runs on the thread that is inside
 * jev_wait, jev_wait_fds or jev_procfds, or inside jev_create, jev_delete,
 * jev_close and jev_fini where they say so.
 *
 * Programming errors (an operation descriptor that the library still owns or
 * of an unknown version, an operation without what its type needs, a queue
 * of the wrong kind where the operation says it ends the process) are
 * reported through the trace callback as "JEV:JEV ASSERT:..." and end the
 * process. Bad input from peers (names, keys, message headers) never does.
 *
 * Records whose layout crosses to peers or to the transport carry fixed
 * offsets; they are checked below. The README lists the operations that are
 * not available yet in this version of the library.
 */
#ifndef JEV_H
#define JEV_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
#define JEV_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define JEV_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* ------------------------------------------------------------------ */
/* Status pair and numbers                                             */
/* ------------------------------------------------------------------ */

typedef struct jev_rqs {
  uint32_t ret_jev_rqs;
  uint32_t err_jev_rqs;
} jev_rqs;
JEV_STATIC_ASSERT(sizeof(jev_rqs) == 8, "jev_rqs size");

/* ret values */
#define JEV_SUCC 0u
#define JEV_FAIL 1u
#define JEV_RETRY 2u
#define JEV_INPROGRESS 3u

/* err values set by the library itself (transport error numbers are mapped
 * onto the same number space) */
#define JEV_ERR_NONE 0u
#define JEV_ERR_TRANSINIT 1u
#define JEV_ERR_CANCELLED 3u
#define JEV_ERR_INVAL 4u
#define JEV_ERR_NOSHARE 5u
#define JEV_ERR_KEYTKR 7u
#define JEV_ERR_NOMEM 8u
#define JEV_ERR_UNKNOWN 12u
#define JEV_ERR_PENDDRAIN 13u
#define JEV_ERR_CTXDOWN 14u
#define JEV_ERR_GRPDOWN 20u
#define JEV_ERR_SYNCPEND 24u

/* Context states */
enum jevstate { NONEjevstate = 0, PINITjevstate = 1, FINITjevstate = 2, FAILEDjevstate = 3, CLOSINGjevstate = 4 };

/* Memory types of the allocation callbacks */
#define jevmemtypPRIVATE 0u
#define jevmemtypSHARED 1u

/* jev transport ids: 0 none, 1 to 5, 7 to 12 */
#define JEV_TRANS_NONE 0u
#define JEV_TRANS_MAX 12u
#define JEV_NTRANS 14u

/* Facility bits (flags_jev_initargs, facil) */
#define jevfacilRDMA 0x1u
#define jevfacilATOMIC 0x2u
#define jevfacilZCOPY 0x4u

/* Other init flags (flags_jev_initargs) */
#define jevinitFORCE 0x8u
#define jevinitCONCB 0x20u
#define jevinitIMMCLIENT 0x100u
#define jevinitCSUM2 0x1000000u
#define jevinitCSUM4 0x2000000u
#define jevinitCSUM8 0x4000000u
#define jevinitTOS 0x10000000u
#define jevinitCACHE 0x20000000u

/* Registration-context flags (regflags_jev_initargs) */
#define REG_ALLOC 0x1u
#define REG_USE 0x2u
#define REG_ALLOC_SHPD 0x4u
#define REG_ATTACH_SHPD 0x8u
#define REG_COPY_SHPD 0x10u

/* Size of the message header that starts every jev message */
#define JEV_HDR_SIZE 48u

/* Group serial meaning "no group information" */
#define JEV_GRPSER_INVALID 0xFFFFFFFFu

/* ------------------------------------------------------------------ */
/* Extension record                                                    */
/* ------------------------------------------------------------------ */

/* The 128-byte extension record. The same layout is used by the transport
 * library (trelk/trelk.h defines it under the same guard). */
#ifndef TRELKEXT_DEFINED
#define TRELKEXT_DEFINED
typedef struct trelkext {
  uint32_t version_trelkext;      /* 0: 1 */
  uint32_t one_trelkext;          /* 4: 1 */
  struct trelkext *next_trelkext; /* 8: next record, NULL ends the chain */
  uint32_t type_trelkext;         /* 16: record class */
  uint32_t pad0_trelkext;         /* 20: 0 */
  uint32_t rev1_trelkext;         /* 24: subtype within the class */
  uint32_t rev2_trelkext;         /* 28: version of the subtype's payload */
  uint64_t pad1_trelkext;         /* 32: 0 */
  void *self_trelkext;            /* 40: address of this record's offset 48 */
  uint64_t pad2_trelkext;         /* 48: 0 */
  void *payload_trelkext;         /* 56: address of the payload */
  uint8_t data_trelkext[64];      /* 64: payload */
} trelkext;
#endif
JEV_STATIC_ASSERT(sizeof(trelkext) == 128, "trelkext size");
JEV_STATIC_ASSERT(offsetof(trelkext, next_trelkext) == 8, "trelkext next");
JEV_STATIC_ASSERT(offsetof(trelkext, type_trelkext) == 16, "trelkext type");
JEV_STATIC_ASSERT(offsetof(trelkext, rev1_trelkext) == 24, "trelkext rev1");
JEV_STATIC_ASSERT(offsetof(trelkext, rev2_trelkext) == 28, "trelkext rev2");
JEV_STATIC_ASSERT(offsetof(trelkext, self_trelkext) == 40, "trelkext self");
JEV_STATIC_ASSERT(offsetof(trelkext, payload_trelkext) == 56, "trelkext payload ptr");
JEV_STATIC_ASSERT(offsetof(trelkext, data_trelkext) == 64, "trelkext payload");

/* Record class of every init and operation extension */
#define reservedTRELKEXTTYPE 1u
#define ibpiniTRELKEXTRESERVEDTYPES 18u
#define ncqTRELKEXTRESERVEDTYPES 20u

/* Extension ids (rev1_trelkext of class reservedTRELKEXTTYPE records) */
#define jevextSTATS 1u
#define jevextCNHTHRL 2u
#define jevextEVSPEC 3u
#define jevextPEERID 4u
#define jevextXRCCINI 5u
#define jevextMIXED 6u
#define jevextFWD7 7u
#define jevextFWD8 8u
#define jevextWAITOPT 10u
#define jevextTOS 11u
#define jevextNAME 12u
#define jevextFWD13 13u
#define jevextREGKEY 15u
#define jevextGETMD 16u
#define jevextRCQ 18u
#define jevextINSTINFO 19u
#define jevextGRPSTATE 20u
#define jevextPORT21 21u
#define jevextPOLLTYPE 22u
#define jevextPORT24 24u
#define jevextERRBUF 25u
#define jevextFWD26 26u
#define jevextSYMS 27u
#define jevextMODE 29u
#define jevextPORT30 30u
#define jevextFWD31 31u
#define jevextPINI 32u

/* Poll types of jevextPOLLTYPE (payload offset 32) */
#define jevpolltypLAST 3u

/* Payload of jevextGETMD */
typedef struct jevextgetmd {
  void *buf_jevextgetmd; /* 0: the client's buffer for the port metadata */
  uint64_t pad_jevextgetmd[3];
  uint64_t mdsz_jevextgetmd; /* 32: size of that buffer */
} jevextgetmd;
JEV_STATIC_ASSERT(offsetof(jevextgetmd, mdsz_jevextgetmd) == 32, "jevextgetmd size word");

/* Local address list of jevextXRCCINI */
#ifndef TRELK_MAX_LOCAL_IPS
#define TRELK_MAX_LOCAL_IPS 32u
#endif
typedef struct xrccm_ips_jev {
  uint8_t hdr_xrccm_ips_jev; /* 0 */
  uint8_t pad_xrccm_ips_jev[3];
  uint32_t numips_xrccm_ips_jev;                    /* 4: below 32 */
  uint32_t ips_xrccm_ips_jev[TRELK_MAX_LOCAL_IPS];  /* 8 */
  uint16_t vals_xrccm_ips_jev[TRELK_MAX_LOCAL_IPS]; /* 136 */
} xrccm_ips_jev;
JEV_STATIC_ASSERT(sizeof(xrccm_ips_jev) == 200, "xrccm_ips_jev size");
JEV_STATIC_ASSERT(offsetof(xrccm_ips_jev, numips_xrccm_ips_jev) == 4, "xrccm numips");
JEV_STATIC_ASSERT(offsetof(xrccm_ips_jev, ips_xrccm_ips_jev) == 8, "xrccm ips");
JEV_STATIC_ASSERT(offsetof(xrccm_ips_jev, vals_xrccm_ips_jev) == 136, "xrccm vals");

/* ------------------------------------------------------------------ */
/* Opaque handles and forward declarations                             */
/* ------------------------------------------------------------------ */

typedef struct jev_ctx jev_ctx;                 /* context; begins with jev_pub */
typedef struct jev_que jev_que;                 /* local or remote queue handle */
typedef struct jev_name jev_name;               /* network name of a local queue */
typedef struct jev_modreq jev_modreq;           /* modify request */
typedef struct jev_accept_info jev_accept_info; /* incoming-connection record */
typedef struct jev_aop jev_aop;
typedef struct jev_key jev_key;

/* ------------------------------------------------------------------ */
/* Buffers, keys, descriptors                                          */
/* ------------------------------------------------------------------ */

typedef struct jev_vec {
  uint64_t addr_jev_vec;
  uint64_t len_jev_vec;
  jev_key *key_jev_vec; /* key of registered memory, or NULL */
} jev_vec;
JEV_STATIC_ASSERT(sizeof(jev_vec) == 24, "jev_vec size");

#define JEV_BYTE_ORDER_WORD 0x01020304u
#define JEV_KEY_MAGIC 0xbbcddcbbu
#define JEV_KEY_VERSION 1u
#define JEV_KEY_HDRLEN 80u

/* Registration key: an 80-byte header followed by the transport's key of
 * the registered range (jev_sz kind 1 gives the total length). */
struct jev_key {
  uint32_t estr_jev_key;    /* 0: JEV_BYTE_ORDER_WORD */
  uint32_t magic_jev_key;   /* 4: JEV_KEY_MAGIC */
  uint32_t version_jev_key; /* 8: 1 */
  uint32_t hdrlen_jev_key;  /* 12: 80 */
  uint32_t len_jev_key;     /* 16: total length */
  uint32_t pad0_jev_key;    /* 20 */
  uint32_t flags_jev_key;   /* 24: 1 when the instance fields are filled */
  uint16_t instid_jev_key;  /* 28 */
  uint16_t pad1_jev_key;    /* 30 */
  uint64_t addr_jev_key;    /* 32: start of the registered range */
  uint64_t rlen_jev_key;    /* 40: length of the range */
  uint32_t grpid_jev_key;   /* 48 */
  uint32_t grpser_jev_key;  /* 52 */
  uint32_t rpid_jev_key;    /* 56 */
  uint32_t rpser_jev_key;   /* 60 */
  uint64_t pad2_jev_key[2]; /* 64 */
  uint8_t tkey_jev_key[];   /* 80: transport key */
};
JEV_STATIC_ASSERT(sizeof(struct jev_key) == 80, "jev_key header size");
JEV_STATIC_ASSERT(offsetof(struct jev_key, len_jev_key) == 16, "jev_key len");
JEV_STATIC_ASSERT(offsetof(struct jev_key, flags_jev_key) == 24, "jev_key flags");
JEV_STATIC_ASSERT(offsetof(struct jev_key, instid_jev_key) == 28, "jev_key instid");
JEV_STATIC_ASSERT(offsetof(struct jev_key, addr_jev_key) == 32, "jev_key addr");
JEV_STATIC_ASSERT(offsetof(struct jev_key, rlen_jev_key) == 40, "jev_key rlen");
JEV_STATIC_ASSERT(offsetof(struct jev_key, grpid_jev_key) == 48, "jev_key grpid");
JEV_STATIC_ASSERT(offsetof(struct jev_key, rpser_jev_key) == 60, "jev_key rpser");
JEV_STATIC_ASSERT(offsetof(struct jev_key, tkey_jev_key) == 80, "jev_key transport part");

/* Key-tracker flags and access flags of jev_register */
#define JEV_KEYTKR_OWNKEY 0x1u
#define JEV_KEYTKR_INCOLL 0x2u

/* Operation descriptor ownership magics (low byte: descriptor version) */
#define JEV_AOP_CLIENT_MAGIC 0xccddaabbaaddcc00ull
#define JEV_AOP_SERVER_MAGIC 0xaabbccddccbbaa00ull
#define JEV_AOP_VERSION1 1u
#define JEV_AOP_VERSION2 2u

/* flags_jev_aop */
#define jevaopflgX100 0x1u
#define jevaopflgX8 0x2u
#define jevaopflgX200 0x4u
#define jevaopflgSILENT 0x8u
#define jevaopflgCSUM1 0x10u
#define jevaopflgCSUM4 0x20u

/* op_jev_aop */
enum jev_aop_type {
  jevaopRdmaRead = 0,
  jevaopRdmaReadMsg = 1,
  jevaopRdmaWrite = 2,
  jevaopRdmaWriteMsg = 3,
  jevaopAtomCas = 4,
  jevaopAtomFadd = 5,
  jevaopMsgSnd = 6,
  jevaopMsgRcv = 7,
  jevaopRdmaReadGather = 8
};

/* Completion callback of an asynchronous operation (ncb_jev_aop): called with
 * the descriptor, client-owned again and its rqs_jev_aop filled, so it may
 * submit the descriptor again. Answering 0 ends the current walk of
 * completions (the rest are delivered by the next pass). */
typedef int (*jev_ncb_fn)(jev_aop *aop);

/* The client's operation descriptor */
struct jev_aop {
  uint64_t magic_jev_aop; /* ownership magic | version byte */
  void *ext_jev_aop;      /* library: internal operation */
  uint64_t rva_jev_aop;   /* remote address */
  jev_key *rkey_jev_aop;  /* peer's registration key */
  uint32_t lcnt_jev_aop;  /* local vectors */
  jev_vec *lvec_jev_aop;
  uint32_t icnt_regcnt_jev_aop; /* message vectors / remote regions */
  jev_vec *ivec_jev_aop;
  jev_rqs rqs_jev_aop;
  uint64_t cookie_jev_aop;
  jev_ncb_fn ncb_jev_aop; /* completion callback */
  jev_que *q_jev_aop;
  jev_ctx *ctx_jev_aop;
  uint32_t flags_jev_aop;
  uint64_t opnd1_jev_aop;
  uint64_t opnd2_jev_aop;
  uint64_t arva_jev_aop;   /* local address of an atomic's result */
  uint32_t op_jev_aop;     /* enum jev_aop_type */
  jev_vec rvec_jev_aop[4]; /* remote regions of RdmaReadGather */
};
JEV_STATIC_ASSERT(offsetof(struct jev_aop, rqs_jev_aop) == 64, "jev_aop rqs");
JEV_STATIC_ASSERT(offsetof(struct jev_aop, op_jev_aop) == 136, "jev_aop op");
JEV_STATIC_ASSERT(sizeof(struct jev_aop) == 240, "jev_aop size");

/* Shared registration descriptor (crosses process boundaries) */
#define JEV_SHREGDESC_MAGIC 0xabbaabbau
typedef struct jev_shared_regdesc {
  uint32_t magic_jev_shared_regdesc;   /* 0: JEV_SHREGDESC_MAGIC */
  uint32_t version_jev_shared_regdesc; /* 4: 1 */
  uint32_t len_jev_shared_regdesc;     /* 8: 48 */
  uint32_t rsvd_jev_shared_regdesc;    /* 12: 0 */
  uint8_t shpd_jev_shared_regdesc[32]; /* 16: transport part */
} jev_shared_regdesc;
JEV_STATIC_ASSERT(sizeof(jev_shared_regdesc) == 48, "jev_shared_regdesc size");
JEV_STATIC_ASSERT(offsetof(jev_shared_regdesc, shpd_jev_shared_regdesc) == 16, "shregdesc shpd");

/* Private registration context (shared by contexts of one process) */
#define JEV_PREGCTX_MAGIC 0xCBBCu
typedef struct jev_private_regctx {
  uint16_t magic_jev_private_regctx;
  uint64_t shpd_jev_private_regctx;
  uint32_t ip_jev_private_regctx;
} jev_private_regctx;

/* Memory-attribute record given to the client's attribute callback */
typedef struct jev_memattr {
  uint64_t flags_jev_memattr; /* bits 0x1 to 0x10 */
  uint64_t rsvd_jev_memattr;  /* 0 */
  uint64_t value_jev_memattr;
  uint32_t type_jev_memattr; /* jevmemtypPRIVATE or jevmemtypSHARED */
  jev_key *key_jev_memattr;  /* or NULL */
} jev_memattr;

/* Events a local queue takes and its accept callback (extension jevextEVSPEC).
 * The accept callback is asked, with the queue's context, handle and cookie,
 * event jevevCONNECT and the connection record (valid during the call),
 * whether to take a peer's connection to the queue's port; it answers
 * JEV_CONN_VERDICT1 or JEV_CONN_VERDICT2, which go to the transport. A queue
 * without it, or whose events lack jevevCONNECT, answers JEV_CONN_VERDICT1. */
#define jevevCONNECT 0x1u
typedef uint32_t (*jev_accept_fn)(jev_ctx *ctx, jev_que *q, uint64_t cookie, uint32_t event, jev_accept_info *info,
                                  uint64_t zero);
typedef struct jev_evspec {
  uint16_t version_jev_evspec; /* 1 */
  uint32_t events_jev_evspec;
  jev_accept_fn cb_jev_evspec;
} jev_evspec;

/* ------------------------------------------------------------------ */
/* Local queues: names, accept record, queries, modify requests        */
/* ------------------------------------------------------------------ */

/* Create flags of jev_create / jev_create_drmq */
#define jevlqflgLIBBUF 0x1u
#define jevlqflgSECURE 0x2u
#define jevlqflgNOREPLY 0x4u

/* Network name of a local queue. A name is written in its writer's byte
 * order, in one of two versions; jev_sz(ctx, 0) bytes always hold the
 * version a context writes. The head is common to both versions. */
#define JEV_NAME_MAGIC 0xccaddaccu
#define JEV_NAME_V1 1u
#define JEV_NAME_V2 2u
#define JEV_NAME_DBQ 0x1u
struct jev_name {
  uint32_t estr_jev_name;    /* 0: JEV_BYTE_ORDER_WORD */
  uint32_t magic_jev_name;   /* 4: JEV_NAME_MAGIC */
  uint32_t version_jev_name; /* 8: JEV_NAME_V1 or JEV_NAME_V2 */
};
typedef struct jev_name_v1 {
  uint32_t estr_jev_name;
  uint32_t magic_jev_name;
  uint32_t version_jev_name; /* 1 */
  uint32_t rsvd0_jev_name;   /* 12 */
  uint64_t len_jev_name;     /* 16: port-id size + 40 */
  uint32_t nmsgs_jev_name;   /* 24 */
  uint32_t maxsz_jev_name;   /* 28: largest message, header included */
  uint8_t dbq_jev_name;      /* 32 */
  uint8_t rsvd1_jev_name[7]; /* 33 */
  uint8_t pid_jev_name[];    /* 40: port id */
} jev_name_v1;
typedef struct jev_name_v2 {
  uint32_t estr_jev_name;
  uint32_t magic_jev_name;
  uint32_t version_jev_name; /* 2 */
  uint16_t len_jev_name;     /* 12: port-id size rounded up to 8, + 48 */
  uint16_t pidoff_jev_name;  /* 14: offset of the port id (48) */
  uint16_t flags_jev_name;   /* 16: JEV_NAME_DBQ */
  uint16_t instid_jev_name;  /* 18 */
  uint32_t nmsgs_jev_name;   /* 20 */
  uint32_t maxsz_jev_name;   /* 24 */
  uint32_t grpid_jev_name;   /* 28 */
  uint32_t grpser_jev_name;  /* 32 */
  uint32_t rpid_jev_name;    /* 36 */
  uint32_t rpser_jev_name;   /* 40 */
  uint32_t rsvd0_jev_name;   /* 44 */
  uint8_t pid_jev_name[];    /* 48: port id (at pidoff_jev_name) */
} jev_name_v2;
JEV_STATIC_ASSERT(sizeof(struct jev_name) == 12, "jev_name head");
JEV_STATIC_ASSERT(offsetof(jev_name_v1, len_jev_name) == 16, "jev_name v1 len");
JEV_STATIC_ASSERT(offsetof(jev_name_v1, dbq_jev_name) == 32, "jev_name v1 dbq");
JEV_STATIC_ASSERT(offsetof(jev_name_v1, pid_jev_name) == 40, "jev_name v1 pid");
JEV_STATIC_ASSERT(offsetof(jev_name_v2, pidoff_jev_name) == 14, "jev_name v2 pidoff");
JEV_STATIC_ASSERT(offsetof(jev_name_v2, grpid_jev_name) == 28, "jev_name v2 grpid");
JEV_STATIC_ASSERT(offsetof(jev_name_v2, rpser_jev_name) == 40, "jev_name v2 rpser");
JEV_STATIC_ASSERT(offsetof(jev_name_v2, pid_jev_name) == 48, "jev_name v2 pid");

/* The record handed to a queue's accept callback; valid during the call.
 * The security fields are 0 when the peer gave no security data. */
#define JEV_SECKIND_1 1u
#define JEV_CONN_VERDICT1 1u /* also the answer when no callback is asked */
#define JEV_CONN_VERDICT2 2u
struct jev_accept_info {
  uint32_t len_jev_accept_info;     /* connection-data length */
  const void *data_jev_accept_info; /* connection data */
  uint16_t secword_jev_accept_info; /* security word */
  uint32_t seckind_jev_accept_info; /* JEV_SECKIND_1 */
  void *secdata_jev_accept_info;    /* security data */
};

/* Attributes of jev_qry */
#define jevAttrTrans 0u
#define jevAttrTransKind 1u
#define jevAttrCaps 2u
#define jevAttrFacil 3u
#define jevAttrSilentSends 4u
#define jevAttrConnDataSz 5u
#define jevAttrDump 6u
#define jevAttrConst40 7u
#define jevAttrPortCaps 8u
#define jevAttrVersion 9u
#define jevAttrNameChk 10u
#define jevAttrNameGetIP 11u
#define jevAttrNameGetRpid 12u
/* Answer of jevAttrPortCaps */
typedef struct jev_portcaps {
  uint32_t version_jev_portcaps; /* 1 */
  uint64_t caps_jev_portcaps;    /* jev capability bits */
  uint32_t value_jev_portcaps;   /* value taken over from the transport */
} jev_portcaps;
JEV_STATIC_ASSERT(sizeof(jev_portcaps) == 24, "jev_portcaps size");
JEV_STATIC_ASSERT(offsetof(jev_portcaps, value_jev_portcaps) == 16, "jev_portcaps value");

/* Extension ids read by the port-attribute and query operations */
#define jevextQUEUE 17u
#define jevextPORTCAPS 28u

/* Modify requests of jev_mod */
#define JEV_MOD_CONNDATA 0u
#define JEV_MOD_DUMP 1u
#define JEV_MOD_PASS13 2u
#define JEV_MOD_PASS14 3u
#define JEV_MOD_RQUE 4u
struct jev_modreq {
  uint32_t rsvd0_jev_modreq;   /* 0: not read */
  uint32_t code_jev_modreq;    /* 4: JEV_MOD_* */
  uint64_t rsvd1_jev_modreq;   /* 8: not read */
  uint64_t arg_jev_modreq;     /* 16: argument word */
  uint64_t val_jev_modreq;     /* 24: value word */
  uint64_t dump_jev_modreq[2]; /* 32: further words of a JEV_MOD_DUMP request */
};
JEV_STATIC_ASSERT(offsetof(struct jev_modreq, arg_jev_modreq) == 16, "jev_modreq arg");
JEV_STATIC_ASSERT(offsetof(struct jev_modreq, val_jev_modreq) == 24, "jev_modreq val");

/* The dump control of a JEV_MOD_DUMP request: it lies over the request
 * from its argument word on (the level in the argument word, the depth in
 * the value word, then dump_jev_modreq[0] and [1]). */
typedef void (*jev_dumpline_fn)(const char *line);
typedef struct jev_dumpctl {
  uint32_t level_jev_dumpctl;         /* 0: lines of level L are written when this is at least L and not 3 */
  uint32_t pad0_jev_dumpctl;          /* 4 */
  uint32_t depth_jev_dumpctl;         /* 8: nesting depth of the caller's own output */
  uint32_t pad1_jev_dumpctl;          /* 12 */
  void (*memfn_jev_dumpctl)(void);    /* 16: reserved for memory dumps, never called */
  jev_dumpline_fn linecb_jev_dumpctl; /* 24: receives each line; NULL: the trace sink */
} jev_dumpctl;
JEV_STATIC_ASSERT(sizeof(jev_dumpctl) == 32, "jev_dumpctl size");
JEV_STATIC_ASSERT(offsetof(jev_dumpctl, depth_jev_dumpctl) == 8, "jev_dumpctl depth");
JEV_STATIC_ASSERT(offsetof(jev_dumpctl, memfn_jev_dumpctl) == 16, "jev_dumpctl memfn");
JEV_STATIC_ASSERT(offsetof(jev_dumpctl, linecb_jev_dumpctl) == 24, "jev_dumpctl linecb");
JEV_STATIC_ASSERT(offsetof(struct jev_modreq, arg_jev_modreq) + sizeof(jev_dumpctl) == sizeof(struct jev_modreq),
                  "jev_dumpctl lies over the end of jev_modreq");

/* Options of jev_getopt and jev_setopt (records described at the functions) */
#define JEV_OPT_TRANSKEY 1u
#define JEV_OPT_TRANSCTX 2u
#define JEV_OPT_MEMATTRCB 3u
#define JEV_OPT_KEYCMP 4u
#define JEV_OPT_GRPSER 5u
#define JEV_OPT_METAFDS 6u
#define JEV_OPT_KEYATTR 7u
#define JEV_OPT_IBDEVCTX 8u

/* ------------------------------------------------------------------ */
/* Client callbacks                                                    */
/* ------------------------------------------------------------------ */

typedef int (*jev_trace_fn)(void *ctx, const char *format, ...);
typedef int (*jev_alert_fn)(void *ctx, const char *format, ...);
typedef int (*jev_error_fn)(void *ctx, ...);
typedef void *(*jev_malloc_fn)(void *ctx, uint32_t memtype, uint64_t size);
typedef int (*jev_free_fn)(void *ctx, uint32_t memtype, void *p);
typedef int (*jev_signal_fn)(void *ctx);

/* The client's callback record (may be NULL: the library's defaults for all).
 * Each function gets its context pointer first; a missing one gets the
 * library's default (trace text to standard output, the library's own
 * allocator). Giving only one of malloc and free is refused by jev_init. The
 * library never calls the alert, error and signal callbacks. */
typedef struct jev_ccb {
  uint32_t tracel_jev_ccb; /* trace level */
  uint32_t tracef_jev_ccb; /* trace flags */
  jev_trace_fn trace_jev_ccb;
  void *tracectx_jev_ccb;
  jev_alert_fn alert_jev_ccb;
  void *alertctx_jev_ccb;
  jev_error_fn error_jev_ccb;
  void *errorctx_jev_ccb;
  jev_malloc_fn malloc_jev_ccb;
  void *mallocctx_jev_ccb;
  jev_free_fn free_jev_ccb;
  void *freectx_jev_ccb;
  jev_signal_fn signal_jev_ccb;
  void *signalctx_jev_ccb;
  void *rsvd_jev_ccb; /* copied, never read */
  void *rsvdctx_jev_ccb;
} jev_ccb;
JEV_STATIC_ASSERT(sizeof(jev_ccb) == 120, "jev_ccb size");
JEV_STATIC_ASSERT(offsetof(jev_ccb, trace_jev_ccb) == 8, "jev_ccb trace");
JEV_STATIC_ASSERT(offsetof(jev_ccb, malloc_jev_ccb) == 56, "jev_ccb malloc");
JEV_STATIC_ASSERT(offsetof(jev_ccb, free_jev_ccb) == 72, "jev_ccb free");

/* Callbacks of contexts and queues */

/* Write space on the context's send port (wscb_jev_initargs), with the client
 * cookie; the library then resubmits the operations it queued. The answer
 * goes to the transport (0 lets the library say whether queued work is
 * left). */
typedef uint32_t (*jev_wscb_fn)(jev_ctx *ctx, uint64_t cookie);
/* Receive callbacks: a message arrived in a posted buffer. aop (the
 * library's descriptor, type MsgRcv, or RdmaReadMsg/RdmaWriteMsg for the
 * message part of an RDMA operation) holds the receive status in
 * rqs_jev_aop, the payload without the 48-byte header in ivec_jev_aop /
 * icnt_regcnt_jev_aop (none for a failed receive), the posted buffer in
 * lvec_jev_aop and the queue's cookie. A non-zero answer hands the buffer
 * back (posted again); 0 keeps it: it stays out of service until its queue is
 * deleted (immediate buffers: the context finished). Messages with a bad
 * header are dropped without a call. */
typedef int (*jev_imdcb_fn)(jev_aop *aop); /* immediate messages of the context's port */
typedef int (*jev_rdcb_fn)(jev_aop *aop);  /* messages of a jev_create queue */
/* Messages of a jev_create_drmq queue: also the posted vectors and their
 * count, the buffer cookie given to jev_qrcvbuf and *repost (0 at the call).
 * Non-zero with *repost set posts the same buffers again; non-zero with
 * *repost 0 gives the buffer back to the client; 0 keeps it held. */
typedef int (*jev_drmcb_fn)(jev_aop *aop, jev_vec *posted, uint32_t count, uint32_t *repost, uint64_t bufcookie);
/* Queue callback (qcb of the create operations), with uctx: JEV_QCB_CREATE
 * inside the create call, where a non-zero answer refuses the creation with
 * the status it wrote into rs; JEV_QCB_DELETE inside jev_delete (a non-zero
 * answer leaves its status in the caller's rs; the queue goes all the
 * same). */
typedef int (*jev_qcb_fn)(uint64_t uctx, jev_que *q, uint32_t event, jev_rqs *rs);
/* Memory-attribute callback (JEV_OPT_MEMATTRCB): the transport asks for the
 * attributes of memory through attr; a and b are the transport's words.
 * 0 means success. */
typedef uint32_t (*jev_attrcb_fn)(jev_ctx *ctx, void *cbctx, uint64_t a, uint64_t b, jev_memattr *attr);

#define JEV_QCB_DELETE 0u
#define JEV_QCB_CREATE 1u

/* ------------------------------------------------------------------ */
/* Init arguments                                                      */
/* ------------------------------------------------------------------ */

typedef struct jev_initargs {
  uint32_t version_jev_initargs; /* must be 1 */
  uint32_t minor_jev_initargs;
  uint32_t flags_jev_initargs;
  uint32_t trans_jev_initargs; /* jev transport id */
  jev_ccb *ccb_jev_initargs;   /* may be NULL */
  jev_wscb_fn wscb_jev_initargs;
  uint64_t cookie_jev_initargs;
  void *lctx_jev_initargs; /* caller's transport context or NULL */
  uint32_t dbq_jev_initargs;
  uint32_t ip_jev_initargs;
  uint32_t maxmno_jev_initargs; /* 0 means 64 */
  uint32_t maxsz_jev_initargs;  /* 0 means 1024 */
  uint32_t maxwrtspc_jev_initargs;
  jev_imdcb_fn imdcb_jev_initargs;
  uint32_t maximdmno_jev_initargs; /* 0 or a power of two */
  uint32_t imdsz_jev_initargs;     /* 0 means 1024 */
  uint8_t *hdrsz_jev_initargs;     /* receives 48 */
  jev_private_regctx *private_regctx_jev_initargs;
  jev_shared_regdesc *shared_regctx_jev_initargs;
  uint32_t regflags_jev_initargs;
  uint32_t tos_jev_initargs;
  trelkext *ext_jev_initargs;
} jev_initargs;
JEV_STATIC_ASSERT(offsetof(jev_initargs, ccb_jev_initargs) == 16, "initargs ccb");
JEV_STATIC_ASSERT(offsetof(jev_initargs, imdcb_jev_initargs) == 72, "initargs imdcb");
JEV_STATIC_ASSERT(offsetof(jev_initargs, ext_jev_initargs) == 120, "initargs ext");
JEV_STATIC_ASSERT(sizeof(jev_initargs) == 128, "jev_initargs size");

/* ------------------------------------------------------------------ */
/* Trace control block handed to the transport                         */
/* ------------------------------------------------------------------ */

#define JEV_TRCCTL_MAGIC 0xcafebabeu
#define JEV_TRCCTL_NENT 84u

typedef struct jev_trcent {
  uint32_t level_jev_trcent;  /* 0 */
  uint8_t flags_jev_trcent;   /* 4: bits 0x1, 0x2, 0x4 */
  uint8_t pad0_jev_trcent[6]; /* 5..10 */
  uint8_t flags2_jev_trcent;  /* 11: bit 0x20 */
  uint8_t pad1_jev_trcent[8]; /* 12..19 */
} jev_trcent;
JEV_STATIC_ASSERT(sizeof(jev_trcent) == 20, "jev_trcent size");

typedef struct jev_trcctl {
  uint32_t magic_jev_trcctl;                   /* 0: 0xcafebabe */
  uint16_t nent_jev_trcctl;                    /* 4: 84 */
  uint16_t v106_jev_trcctl;                    /* 6: 106 */
  jev_trcent *ptr_jev_trcctl[JEV_TRCCTL_NENT]; /* 8: entry i */
  jev_trcent ent_jev_trcctl[JEV_TRCCTL_NENT];  /* 680 */
} jev_trcctl;
JEV_STATIC_ASSERT(sizeof(jev_trcctl) == 2360, "jev_trcctl size");
JEV_STATIC_ASSERT(offsetof(jev_trcctl, ptr_jev_trcctl) == 8, "jev_trcctl ptrs");
JEV_STATIC_ASSERT(offsetof(jev_trcctl, ent_jev_trcctl) == 680, "jev_trcctl entries");

/* ------------------------------------------------------------------ */
/* Operations tables                                                   */
/* ------------------------------------------------------------------ */

typedef struct jev_ops2 jev_ops2;

/* 1 jev_fini(ctx, rs, flags): ends the context. Closes every remote queue
 * (also those whose close failed before), gives back every operation
 * descriptor the library holds (completions that arrive in time are
 * delivered, the rest get {1, 3}), deletes every local queue and delivers
 * pending immediate messages (all these callbacks run inside this call), releases registrations, ports, pools and
 * the transport context it created (one the client supplied is left), and
 * frees the context; flags 0x1 adds the transport's delete option for the send
 * ports. Returns 0 when the context is gone (rs holds what the last close or
 * delete wrote); 1 with {1, 4} for an invalid or uninitialised handle, 1 with
 * {1, 14} when called again while the context closes or from inside a client
 * callback. */
typedef uint32_t (*jev_fini_fn)(jev_ctx *ctx, jev_rqs *rs, uint32_t flags);
/* 2 jev_register(ctx, rs, addr, len, access, ext): registers [addr, addr+len)
 * for one-sided operations of peers and returns its key, which the library
 * owns until jev_unregister or jev_fini (peers get a copy of jev_sz(ctx, 1)
 * bytes). access: flag bits below 0x10 plus 0x10/0x20 transport options; no
 * bit outside 0x30 asks for all of 0xF. ext: a jevextREGKEY record receives
 * the transport part of the key. Gated. NULL on failure, rs: {1, 4} the
 * context has no facility (jevfacilRDMA, ATOMIC or ZCOPY) or bad flags;
 * {2, 8} no memory; {2, 7} key tracker full; {2 or 1, transport error} the
 * transport refused. rs is written only on failure. */
typedef jev_key *(*jev_register_fn)(jev_ctx *ctx, jev_rqs *rs, void *addr, uint64_t len, uint32_t access,
                                    trelkext *ext);
/* 3 jev_unregister(ctx, key, flags, unused): gives a registration back; the
 * key is freed once the transport has completed. Returns 0 done, 1 failed
 * (unknown key, or the context failed or is closing), 2 try again, 3 in
 * progress (key and registration kept). No status pair. */
typedef uint32_t (*jev_unregister_fn)(jev_ctx *ctx, jev_key *key, uint32_t flags, uint64_t unused);
/* 4 jev_create(ctx, rs, name, uname, size, nmsgs, rdcb, flags, cookie, qcb,
 * uctx, ext): creates a local queue whose receive buffers the library posts;
 * each message goes to rdcb. name receives the queue's network name
 * (jev_sz(ctx, 0) bytes) for the client to hand to peers; uname: printable
 * name, first 14 characters kept (NULL: none); size: largest payload without
 * the 48-byte header, at most 1048528 or exactly 1048576; nmsgs: receive
 * slots, a power of two; flags: jevlqflg* (jevlqflgSECURE needs jevinitCONCB
 * and an accept callback); cookie: kept with the queue; qcb/uctx: queue
 * callback or NULL; ext: jevextEVSPEC (accept callback), jevextRCQ. Gated.
 * Returns the handle with rs {0, 0}, or NULL: {1, 4} bad argument or
 * extension (jevextMIXED is refused); {2, 8} no memory; the transport's status
 * when the port cannot be made; the qcb's status when it refuses. */
typedef jev_que *(*jev_create_fn)(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname, uint64_t size,
                                  uint64_t nmsgs, jev_rdcb_fn rdcb, uint32_t flags, uint64_t cookie, jev_qcb_fn qcb,
                                  uint64_t uctx, trelkext *ext);
/* 5 jev_open(ctx, name, rs, flags, unused): opens a remote queue from a peer's
 * network name (name must not be NULL); nothing is sent to the peer. flags
 * bit 0: while the transport is busy, asynchronous operations are queued in
 * the library (jev_op answers 3) instead of refused with 2. Gated. Returns
 * the handle with {0, 0}, or NULL: {1, 4} not a name, or a name of the other
 * byte order; {2, 8} no memory. */
typedef jev_que *(*jev_open_fn)(jev_ctx *ctx, const jev_name *name, jev_rqs *rs, uint32_t flags, uint64_t unused);
/* 6 jev_delete(q, rs, unused, ext): deletes a local queue: calls its qcb with
 * JEV_QCB_DELETE, delivers the messages still waiting (callbacks run inside
 * this call), deletes its port (ext: jevextMODE 1 or 2 picks the transport's
 * delete mode), frees its buffers and the handle. Returns 0 (rs {0, 0} or the
 * qcb's status); 1 with {1, 4} when q is not a local queue, is already being
 * deleted or is inside its own callback. */
typedef uint64_t (*jev_delete_fn)(jev_que *q, jev_rqs *rs, uint64_t unused, trelkext *ext);
/* 7 jev_close(q, rs, unused, ext): closes a remote queue: disconnects from the
 * target (ext: jevextMODE 1 or 2 picks the close mode), waits until the
 * transport has completed its operations in flight and delivers their
 * completions, completes its queued operations with {1, 3} (JEV_ERR_CANCELLED)
 * through their callbacks, and frees the handle. Callbacks run inside this
 * call; an operation submitted on the queue meanwhile is refused with
 * {1, 3}. Returns 0 closed; 1 not a remote queue, called from inside a
 * completion callback of one of its operations or from inside its own
 * close, a disconnect failed, or the transport completed none of its
 * operations in flight for 5 seconds: in the last two cases the queue stays
 * usable (call jev_close again), and jev_fini closes it all the same.
 * rs is not written. */
typedef uint32_t (*jev_close_fn)(jev_que *q, jev_rqs *rs, uint64_t unused, trelkext *ext);
/* 8 jev_op(q, aop): submits one operation on a remote queue. aop is the
 * client's: JEV_AOP_CLIENT_MAGIC | version in its first word, type, vectors
 * (vector 0 of a message starts with room for the 48-byte header), remote
 * address and key, callback. Without ncb_jev_aop the call is synchronous
 * (MsgSnd only) and final; with it the library owns the descriptor until the
 * callback runs. Returns the ret written into rqs_jev_aop: 0 done, {0, 0}
 * (no callback follows); 3 in progress, {3, 0} (the callback follows, also
 * for an operation queued behind a busy transport); 2 try again:
 * {2, 8} no internal operation free, {2, 24} synchronous send while
 * operations are queued, {2, transport error} transport busy; 1 failed: gate
 * statuses, {1, 20} target group or instance not alive, {1, 13} earlier
 * queued operations failed (each of those gets its own failure through its
 * callback), {1, 3} the queue is being closed, {1, transport error}. The
 * callback gets {0, 0}, {1, error} or {2, error}; a success of a descriptor
 * with jevaopflgSILENT is not reported. RDMA types need
 * jevfacilRDMA, atomics jevfacilATOMIC, both a callback and a remote key; a
 * descriptor that breaks this, is still the library's, or a q that is not a
 * remote queue ends the process. */
typedef uint32_t (*jev_op_fn)(jev_que *q, jev_aop *aop);
/* 9 jev_sends_pending(ctx, q or NULL, unused, unused): 1 while sends of the
 * context are queued in the library or held by the transport, else 0. */
typedef uint32_t (*jev_sends_pending_fn)(jev_ctx *ctx, jev_que *q, uint64_t unused1, uint64_t unused2);
/* 10 jev_wait(ctx, rs, unused, tmo, drvtmo, done, yld, elapsed, drive, exts):
 * lends the calling thread to the context: one progress pass (callbacks run),
 * then a wait of up to tmo for completions, which are delivered (tmo counts
 * only when a port of the context needs a user-mode wait port; otherwise
 * one look), then, when drive is non-zero, one transport drive of drvtmo
 * (units: the transport's, milliseconds here). done, yld, elapsed may be
 * NULL: *done is cleared at entry and a callback that sets it ends the wait;
 * *yld is cleared and set to 1 after the drive; *elapsed grows by the time
 * waited. exts: jevextWAITOPT. Gated. Returns 0 (rs {0, 0} or not written);
 * 2 with {2, error}: interrupted, nothing arrived, or the transport asks to
 * retry; 1 with {1, error}: the transport failed (the wait ends at once). */
typedef uint32_t (*jev_wait_fn)(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo, uint32_t drvtmo,
                                uint8_t *done, uint32_t *yld, uint64_t *elapsed, int32_t drive, trelkext *exts);
/* 11 jev_getnamestr(q): the printable name of a local queue ("" when it was
 * created without one); NULL when q is not a local queue. */
typedef char *(*jev_getnamestr_fn)(jev_que *q);
/* 12 jev_direct_op(ctx, aop, name): submits one operation without an opened
 * queue: to the local queue whose network name is given, or (name NULL) a
 * one-sided operation to the owner of its remote key. Descriptor rules and
 * results as jev_op; {1, 4} also for a missing or unusable name. Gated. */
typedef uint32_t (*jev_direct_op_fn)(jev_ctx *ctx, jev_aop *aop, const jev_name *name);
/* 13 jev_is_dbq(name): 1 when the network name carries the dbq flag, else 0;
 * the name is not checked. */
typedef uint32_t (*jev_is_dbq_fn)(const jev_name *name);
/* 14 jev_getname(q, name): writes the network name of local queue q into name
 * (jev_sz(ctx, 0) bytes) and returns the address of the port id inside it;
 * NULL for a handle that is not a queue or a NULL name. A remote-queue handle
 * ends the process. */
typedef void *(*jev_getname_fn)(jev_que *q, void *name);
/* 15 jev_qry(ctx, rs, out, attr, ext): answers attribute attr (jevAttr*) in
 * out, in any state of the context: 0 jev transport id (u32); 1 transport
 * kind (u32); 2 capability bits (u32); 3 facilities (u32); 4 silent
 * operations not finished (u64); 5 largest connection data (u64); 6 writes
 * the state dump as trace lines (out unused); 7 the constant 40 (u64);
 * 8 jev_portcaps (ext: jevextPORTCAPS); 9 out holds two u32: the version of
 * sub-interface out[0] goes to out[1] (0 the jev interface, unknown 0xffff);
 * 10 1 when the name of ext's jevextNAME is usable, else 0 (u32); 11 the IP
 * address of that name's port (written by the transport); 12 its process id
 * (u32, 0 for a version-1 name). Returns 0; 1 with rs untouched for an
 * invalid handle, attr above 12, a failed port query (8) or out NULL (9);
 * 1 with {1, 4} no jevextNAME (10) or a failed address query (11),
 * {1, 12} no jevextNAME (11, 12), {1, 20} unusable name (11, 12). */
typedef uint32_t (*jev_qry_fn)(jev_ctx *ctx, jev_rqs *rs, void *out, uint32_t attr, trelkext *ext);
/* 16 jev_sz(ctx, kind): bytes to provide: kind 0 a network name, 1 a
 * registration key, 2 none (0); all ones for any other kind, and for kinds 0
 * and 1 of an invalid handle. Valid as soon as jev_init returned. */
typedef uint64_t (*jev_sz_fn)(jev_ctx *ctx, uint32_t kind);
/* 17 jev_create_drmq(...): as jev_create, for a DRM queue: the client posts
 * the receive buffers with jev_qrcvbuf, each message goes to drmcb, and
 * nmsgs (any count from 1) is the most client buffers posted at once. Same
 * results. */
typedef jev_que *(*jev_create_drmq_fn)(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname, uint64_t size,
                                       uint64_t nmsgs, jev_drmcb_fn drmcb, uint32_t flags, uint64_t cookie,
                                       jev_qcb_fn qcb, uint64_t uctx, trelkext *ext);
/* 18 jev_qrcvbuf(ctx, unused, q, vec, nvec, unused, bufcookie): posts one
 * client buffer of 1 to 4 vectors to DRM queue q; vector 0 holds at least 48
 * bytes (the message header); on a zero-copy queue every vector needs a key.
 * bufcookie comes back to the DRM callback. Returns 0 posted; 1 refused (bad
 * handle, not a DRM queue, queue being deleted, bad vectors); 2 not now (nmsgs
 * client buffers posted, or no descriptor free). No status pair. */
typedef uint64_t (*jev_qrcvbuf_fn)(jev_ctx *ctx, uint64_t unused1, jev_que *q, jev_vec *vec, uint32_t nvec,
                                   uint64_t unused2, uint64_t bufcookie);
/* 19 jev_procfds(ctx, a, b, c): has the transport process the file
 * descriptors the client found ready (a, b, c describe them, as the
 * transport defines: here the int array, its count, 0), then runs one
 * progress pass (callbacks run). Returns the number of completions
 * processed; 0 and nothing done on a context whose second stage has not
 * run, failed, or that jev_fini is closing. */
typedef uint32_t (*jev_procfds_fn)(jev_ctx *ctx, uint64_t a, uint64_t b, uint64_t c);
/* 20 jev_wait_fds(ctx, rs, unused, tmo, drvtmo, done, yld, elapsed, drive,
 * fdp1, fdp2, fdp3, fdp4, numfds): jev_wait for a client that polls file
 * descriptors itself: waits up to tmo for completions and optionally drives
 * the transport; when no client callback ran it asks the transport for the
 * descriptors to poll (fdp1 to fdp4 go to it unchanged; fdp3 NULL asks for
 * none) and stores their number in *numfds. Gated. Returns 0 when a callback
 * ran (rs not written), also when the transport kept doing work of its own
 * through 16 requests (call again); 2 with {2, error} when none did: poll
 * the returned descriptors, then call jev_procfds; 1 with {1, error}. */
typedef uint32_t (*jev_wait_fds_fn)(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo, uint32_t drvtmo,
                                    uint8_t *done, uint32_t *yld, uint64_t *elapsed, int32_t drive, uint32_t fdp1,
                                    uint64_t fdp2, void *fdp3, uint32_t fdp4, uint32_t *numfds);
/* Table 2, 1 jev_mod(ctx, rs, req, ext): modify request by code_jev_modreq:
 * JEV_MOD_CONNDATA sets the context's connection data (arg_jev_modreq the
 * pointer, val_jev_modreq the length, at most jevAttrConnDataSz);
 * JEV_MOD_DUMP writes the heading line "JEV State Dump" through the
 * request's jev_dumpctl (level in arg, depth in val, line function in
 * dump_jev_modreq[1]) and, when the first jevextMODE record of ext with a
 * non-zero value asks for 1 or 2, has the transport dump its own state at
 * that level (a jevextNAME record before it limits the dump to that name's
 * port; a name that is not usable fails with {1, 4}); it answers {0, 0}
 * without a transport dump (jev_qry attribute 6 dumps the jev context
 * itself); JEV_MOD_PASS13, JEV_MOD_PASS14
 * hand arg and val to the transport; JEV_MOD_RQUE hands the remote queue in
 * arg and a length in val to the transport. Returns the ret of the
 * transport's mapped status in rs; 1 with rs untouched for a code above 4, an
 * invalid handle, or (JEV_MOD_RQUE) no remote queue; {r, 4} when the
 * connection data is longer than allowed (r 1) or the limit is unknown. */
typedef uint32_t (*jev_mod_fn)(jev_ctx *ctx, jev_rqs *rs, jev_modreq *req, trelkext *ext);
/* Table 2, 2 jev_set_port_attr(ctx, rs, attr1, attr2, attr3, flags, ext):
 * sets an attribute of the context's send port, or of the port of the queue a
 * jevextQUEUE record names; attr1 to attr3 and flags & 7 go to the transport
 * unchanged, flags 0x8 skips the gate. Returns the ret of the transport's
 * mapped status in rs; 1 with rs untouched for an invalid handle, no send
 * port yet, or a queue of another context; gate statuses otherwise. */
typedef uint32_t (*jev_set_port_attr_fn)(jev_ctx *ctx, jev_rqs *rs, uint64_t attr1, uint64_t attr2, uint64_t attr3,
                                         uint32_t flags, trelkext *ext);
/* Table 2, 3 jev_get_port_attr(ctx, rs, attr1, attr2, attr3, ext): reads a
 * port attribute likewise; not gated (answers 1 before the second stage has
 * made the send port). */
typedef uint32_t (*jev_get_port_attr_fn)(jev_ctx *ctx, jev_rqs *rs, uint64_t attr1, uint64_t attr2, uint64_t attr3,
                                         trelkext *ext);

/* Operations table 1: a leading word, twenty operations, then jev_ops2.
 * Slots are filled by jev_init; each is described at its function type. */
typedef struct jev_ops {
  uint64_t rsvd_jev_ops;
  jev_fini_fn fini_jev_ops;                   /* 1: end the context */
  jev_register_fn register_jev_ops;           /* 2: register memory */
  jev_unregister_fn unregister_jev_ops;       /* 3: give a registration back */
  jev_create_fn create_jev_ops;               /* 4: create a local queue */
  jev_open_fn open_jev_ops;                   /* 5: open a remote queue */
  jev_delete_fn delete_jev_ops;               /* 6: delete a local queue */
  jev_close_fn close_jev_ops;                 /* 7: close a remote queue */
  jev_op_fn op_jev_ops;                       /* 8: submit an operation */
  jev_sends_pending_fn sends_pending_jev_ops; /* 9: sends outstanding? */
  jev_wait_fn wait_jev_ops;                   /* 10: progress and wait */
  jev_getnamestr_fn getnamestr_jev_ops;       /* 11: printable queue name */
  jev_direct_op_fn direct_op_jev_ops;         /* 12: operation by name or key */
  jev_is_dbq_fn is_dbq_jev_ops;               /* 13: dbq flag of a name */
  jev_getname_fn getname_jev_ops;             /* 14: write a network name */
  jev_qry_fn qry_jev_ops;                     /* 15: query an attribute */
  jev_sz_fn sz_jev_ops;                       /* 16: size of a name or key */
  jev_create_drmq_fn create_drmq_jev_ops;     /* 17: create a DRM queue */
  jev_qrcvbuf_fn qrcvbuf_jev_ops;             /* 18: post a client buffer */
  jev_procfds_fn procfds_jev_ops;             /* 19: process ready fds */
  jev_wait_fds_fn wait_fds_jev_ops;           /* 20: wait, polling fds */
  jev_ops2 *ops2_jev_ops;                     /* operations table 2 */
} jev_ops;
JEV_STATIC_ASSERT(sizeof(jev_ops) == 22 * 8, "jev_ops size");
JEV_STATIC_ASSERT(offsetof(jev_ops, fini_jev_ops) == 8, "jev_ops slot 1");
JEV_STATIC_ASSERT(offsetof(jev_ops, wait_fds_jev_ops) == 160, "jev_ops slot 20");

/* Operations table 2: a leading word, then three operations */
struct jev_ops2 {
  uint64_t rsvd_jev_ops2;
  jev_mod_fn mod_jev_ops2;                     /* 1: modify request */
  jev_set_port_attr_fn set_port_attr_jev_ops2; /* 2: set a port attribute */
  jev_get_port_attr_fn get_port_attr_jev_ops2; /* 3: read a port attribute */
};
JEV_STATIC_ASSERT(sizeof(struct jev_ops2) == 32, "jev_ops2 size");

/* The public head at the start of every context */
typedef struct jev_pub {
  uint64_t chk_jev_pub;  /* check word */
  uint32_t zero_jev_pub; /* always 0 */
  jev_ops *ops_jev_pub;  /* operations table */
} jev_pub;
JEV_STATIC_ASSERT(sizeof(jev_pub) == 24, "jev_pub size");

/* The operations table of a context returned by jev_init. */
static inline jev_ops *jev_ctx_ops(jev_ctx *ctx) { return ((jev_pub *)(void *)ctx)->ops_jev_pub; }

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */
/* ------------------------------------------------------------------ */

/* jev_init(rs, args): builds a context from args (version 1) and returns it
 * with rs {0, 0}; its operations are in jev_ctx_ops(ctx). The record is
 * copied; only its version words (and, with REG_ALLOC, the private
 * registration context) are written back. Binds a transport context of its
 * own unless lctx_jev_initargs supplies one, reads the extension chain, and
 * runs the second stage now or leaves it to the first gated operation (see
 * the top of this file). *hdrsz_jev_initargs receives 48. NULL on failure,
 * with rs: {1, 4} bad arguments, among them: version not 1 (which also sets
 * version and minor to 1), an unknown transport id, a facility the transport
 * lacks, an immediate count not a power of two or without imdcb, a message
 * size above 1048528 and not 1048576, a supplied transport context with
 * jevinitCONCB, only one of malloc and free; {r, 4} connection data of
 * jevextPEERID too long; {2, 8} no memory; {r, 1} the transport context could
 * not be made or an entry point not resolved; the second stage's status when
 * it ran and failed ({1, 5}: registrations cannot be shared on the
 * transport). A jevextERRBUF record receives the transport's error record.
 * rs NULL: NULL, nothing done. */
jev_ctx *jev_init(jev_rqs *rs, jev_initargs *args);

/* jev_getopt(rs, option, value, len): a question that needs no context.
 * value points at the option's record, len at its exact length (u64):
 *   JEV_OPT_TRANSKEY (24): u32 jev transport id below 14 at 0, jev_key * at 8,
 *     24-byte output at 16: the transport's form of the key;
 *   JEV_OPT_TRANSCTX (24): transport id at 0, u32 1 at 4, record pointer at 8,
 *     24-byte output at 16: transport-context information;
 *   JEV_OPT_KEYCMP (32): u32 flags at 0 (bit 0 whole keys, bit 1 transport
 *     parts), keys A at 8 and B at 16; u32 at 24 receives 1 equal, 0 not;
 *   JEV_OPT_IBDEVCTX (56): u32 presence bits at 0 (1 pointer at 24, 2 u32 at
 *     32, 4 u64 at 40), transport context at 8, transport id at 16, output at
 *     48: device-context information.
 * Returns 0 with {0, 0}; 1 with {1, 4} for a bad record, length or transport
 * id, or a failed transport query; 1 with rs untouched for another option. */
uint32_t jev_getopt(jev_rqs *rs, uint32_t option, void *value, uint64_t *len);
/* jev_setopt(rs, option, value, len): changes a running context; every
 * record starts with the jev_ctx handle:
 *   JEV_OPT_MEMATTRCB (24): jev_attrcb_fn at 8, its context at 16; once per
 *     context, and only on a context that made its own transport context;
 *   JEV_OPT_GRPSER (16): u32 group serial at 8, written into new names;
 *   JEV_OPT_METAFDS (16 used): u64 flags at 8, bit 0 or bit 1, to the
 *     transport;
 *   JEV_OPT_KEYATTR (32): jev_key * at 8, two non-zero u64 at 16 and 24, to
 *     the transport for the context's send port.
 * Returns the ret of rs: {0, 0}; {1, 4} bad record, length or handle, an
 * attribute callback already set, or an unknown option; for METAFDS and
 * KEYATTR the transport's mapped status. */
uint32_t jev_setopt(jev_rqs *rs, uint32_t option, void *value, uint64_t *len);

#ifdef __cplusplus
}
#endif

#endif /* JEV_H */
