/* jev: message queues over the trelk transport (public interface).
 *
 * A client fills a jev_initargs record (with an optional jev_ccb callback
 * record and a chain of trelkext extension records) and calls jev_init. The
 * returned context carries, in its public head, the table of operations
 * (jev_ops, and through its last word jev_ops2) through which the client
 * reaches every other operation of the interface.
 *
 * Every operation reports through a jev_rqs status pair {ret, err}.
 * Records whose layout crosses to peers or to the transport carry fixed
 * offsets; they are checked below.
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
enum jevstate {
  NONEjevstate = 0,
  PINITjevstate = 1,
  FINITjevstate = 2,
  FAILEDjevstate = 3,
  CLOSINGjevstate = 4
};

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
  void *buf_jevextgetmd;      /* 0: the client's buffer for the port metadata */
  uint64_t pad_jevextgetmd[3];
  uint64_t mdsz_jevextgetmd;  /* 32: size of that buffer */
} jevextgetmd;
JEV_STATIC_ASSERT(offsetof(jevextgetmd, mdsz_jevextgetmd) == 32, "jevextgetmd size word");

/* Local address list of jevextXRCCINI */
#ifndef TRELK_MAX_LOCAL_IPS
#define TRELK_MAX_LOCAL_IPS 32u
#endif
typedef struct xrccm_ips_jev {
  uint8_t hdr_xrccm_ips_jev;                          /* 0 */
  uint8_t pad_xrccm_ips_jev[3];
  uint32_t numips_xrccm_ips_jev;                      /* 4: below 32 */
  uint32_t ips_xrccm_ips_jev[TRELK_MAX_LOCAL_IPS];    /* 8 */
  uint16_t vals_xrccm_ips_jev[TRELK_MAX_LOCAL_IPS];   /* 136 */
} xrccm_ips_jev;
JEV_STATIC_ASSERT(sizeof(xrccm_ips_jev) == 200, "xrccm_ips_jev size");
JEV_STATIC_ASSERT(offsetof(xrccm_ips_jev, numips_xrccm_ips_jev) == 4, "xrccm numips");
JEV_STATIC_ASSERT(offsetof(xrccm_ips_jev, ips_xrccm_ips_jev) == 8, "xrccm ips");
JEV_STATIC_ASSERT(offsetof(xrccm_ips_jev, vals_xrccm_ips_jev) == 136, "xrccm vals");

/* ------------------------------------------------------------------ */
/* Opaque handles and forward declarations                             */
/* ------------------------------------------------------------------ */

typedef struct jev_ctx jev_ctx;         /* context; begins with jev_pub */
typedef struct jev_que jev_que;         /* local or remote queue handle */
typedef struct jev_name jev_name;       /* network name of a local queue */
typedef struct jev_modreq jev_modreq;   /* modify request */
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
  uint32_t estr_jev_key;      /* 0: JEV_BYTE_ORDER_WORD */
  uint32_t magic_jev_key;     /* 4: JEV_KEY_MAGIC */
  uint32_t version_jev_key;   /* 8: 1 */
  uint32_t hdrlen_jev_key;    /* 12: 80 */
  uint32_t len_jev_key;       /* 16: total length */
  uint32_t pad0_jev_key;      /* 20 */
  uint32_t flags_jev_key;     /* 24: 1 when the instance fields are filled */
  uint16_t instid_jev_key;    /* 28 */
  uint16_t pad1_jev_key;      /* 30 */
  uint64_t addr_jev_key;      /* 32: start of the registered range */
  uint64_t rlen_jev_key;      /* 40: length of the range */
  uint32_t grpid_jev_key;     /* 48 */
  uint32_t grpser_jev_key;    /* 52 */
  uint32_t rpid_jev_key;      /* 56 */
  uint32_t rpser_jev_key;     /* 60 */
  uint64_t pad2_jev_key[2];   /* 64 */
  uint8_t tkey_jev_key[];     /* 80: transport key */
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

typedef int (*jev_ncb_fn)(jev_aop *aop);

/* The client's operation descriptor */
struct jev_aop {
  uint64_t magic_jev_aop;        /* ownership magic | version byte */
  void *ext_jev_aop;             /* library: internal operation */
  uint64_t rva_jev_aop;          /* remote address */
  jev_key *rkey_jev_aop;         /* peer's registration key */
  uint32_t lcnt_jev_aop;         /* local vectors */
  jev_vec *lvec_jev_aop;
  uint32_t icnt_regcnt_jev_aop;  /* message vectors / remote regions */
  jev_vec *ivec_jev_aop;
  jev_rqs rqs_jev_aop;
  uint64_t cookie_jev_aop;
  jev_ncb_fn ncb_jev_aop;        /* completion callback */
  jev_que *q_jev_aop;
  jev_ctx *ctx_jev_aop;
  uint32_t flags_jev_aop;
  uint64_t opnd1_jev_aop;
  uint64_t opnd2_jev_aop;
  uint64_t arva_jev_aop;         /* local address of an atomic's result */
  uint32_t op_jev_aop;           /* enum jev_aop_type */
  jev_vec rvec_jev_aop[4];       /* remote regions of RdmaReadGather */
};
JEV_STATIC_ASSERT(offsetof(struct jev_aop, rqs_jev_aop) == 64, "jev_aop rqs");
JEV_STATIC_ASSERT(offsetof(struct jev_aop, op_jev_aop) == 136, "jev_aop op");
JEV_STATIC_ASSERT(sizeof(struct jev_aop) == 240, "jev_aop size");

/* Shared registration descriptor (crosses process boundaries) */
#define JEV_SHREGDESC_MAGIC 0xabbaabbau
typedef struct jev_shared_regdesc {
  uint32_t magic_jev_shared_regdesc;    /* 0: JEV_SHREGDESC_MAGIC */
  uint32_t version_jev_shared_regdesc;  /* 4: 1 */
  uint32_t len_jev_shared_regdesc;      /* 8: 48 */
  uint32_t rsvd_jev_shared_regdesc;     /* 12: 0 */
  uint8_t shpd_jev_shared_regdesc[32];  /* 16: transport part */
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
  uint64_t flags_jev_memattr;   /* bits 0x1 to 0x10 */
  uint64_t rsvd_jev_memattr;    /* 0 */
  uint64_t value_jev_memattr;
  uint32_t type_jev_memattr;    /* jevmemtypPRIVATE or jevmemtypSHARED */
  jev_key *key_jev_memattr;     /* or NULL */
} jev_memattr;

/* Events a local queue takes and its accept callback (extension jevextEVSPEC) */
#define jevevCONNECT 0x1u
typedef uint32_t (*jev_accept_fn)(jev_ctx *ctx, jev_que *q, uint64_t cookie, uint32_t event,
                                  jev_accept_info *info, uint64_t zero);
typedef struct jev_evspec {
  uint16_t version_jev_evspec;  /* 1 */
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
  uint32_t estr_jev_name;     /* 0: JEV_BYTE_ORDER_WORD */
  uint32_t magic_jev_name;    /* 4: JEV_NAME_MAGIC */
  uint32_t version_jev_name;  /* 8: JEV_NAME_V1 or JEV_NAME_V2 */
};
typedef struct jev_name_v1 {
  uint32_t estr_jev_name;
  uint32_t magic_jev_name;
  uint32_t version_jev_name;  /* 1 */
  uint32_t rsvd0_jev_name;    /* 12 */
  uint64_t len_jev_name;      /* 16: port-id size + 40 */
  uint32_t nmsgs_jev_name;    /* 24 */
  uint32_t maxsz_jev_name;    /* 28: largest message, header included */
  uint8_t dbq_jev_name;       /* 32 */
  uint8_t rsvd1_jev_name[7];  /* 33 */
  uint8_t pid_jev_name[];     /* 40: port id */
} jev_name_v1;
typedef struct jev_name_v2 {
  uint32_t estr_jev_name;
  uint32_t magic_jev_name;
  uint32_t version_jev_name;  /* 2 */
  uint16_t len_jev_name;      /* 12: port-id size rounded up to 8, + 48 */
  uint16_t pidoff_jev_name;   /* 14: offset of the port id (48) */
  uint16_t flags_jev_name;    /* 16: JEV_NAME_DBQ */
  uint16_t instid_jev_name;   /* 18 */
  uint32_t nmsgs_jev_name;    /* 20 */
  uint32_t maxsz_jev_name;    /* 24 */
  uint32_t grpid_jev_name;    /* 28 */
  uint32_t grpser_jev_name;   /* 32 */
  uint32_t rpid_jev_name;     /* 36 */
  uint32_t rpser_jev_name;    /* 40 */
  uint32_t rsvd0_jev_name;    /* 44 */
  uint8_t pid_jev_name[];     /* 48: port id (at pidoff_jev_name) */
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
  uint32_t len_jev_accept_info;      /* connection-data length */
  const void *data_jev_accept_info;  /* connection data */
  uint16_t secword_jev_accept_info;  /* security word */
  uint32_t seckind_jev_accept_info;  /* JEV_SECKIND_1 */
  void *secdata_jev_accept_info;     /* security data */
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
  uint32_t version_jev_portcaps;  /* 1 */
  uint64_t caps_jev_portcaps;     /* jev capability bits */
  uint32_t value_jev_portcaps;    /* value taken over from the transport */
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
  uint32_t rsvd0_jev_modreq;    /* 0: not read */
  uint32_t code_jev_modreq;     /* 4: JEV_MOD_* */
  uint64_t rsvd1_jev_modreq;    /* 8: not read */
  uint64_t arg_jev_modreq;      /* 16: argument word */
  uint64_t val_jev_modreq;      /* 24: value word */
  uint64_t dump_jev_modreq[2];  /* 32: further words of a JEV_MOD_DUMP request */
};
JEV_STATIC_ASSERT(offsetof(struct jev_modreq, arg_jev_modreq) == 16, "jev_modreq arg");
JEV_STATIC_ASSERT(offsetof(struct jev_modreq, val_jev_modreq) == 24, "jev_modreq val");

/* Options of jev_getopt and jev_setopt */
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

typedef struct jev_ccb {
  uint32_t tracel_jev_ccb;  /* trace level */
  uint32_t tracef_jev_ccb;  /* trace flags */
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
  void *rsvd_jev_ccb;       /* copied, never read */
  void *rsvdctx_jev_ccb;
} jev_ccb;
JEV_STATIC_ASSERT(sizeof(jev_ccb) == 120, "jev_ccb size");
JEV_STATIC_ASSERT(offsetof(jev_ccb, trace_jev_ccb) == 8, "jev_ccb trace");
JEV_STATIC_ASSERT(offsetof(jev_ccb, malloc_jev_ccb) == 56, "jev_ccb malloc");
JEV_STATIC_ASSERT(offsetof(jev_ccb, free_jev_ccb) == 72, "jev_ccb free");

/* Callbacks of contexts and queues */
typedef uint32_t (*jev_wscb_fn)(jev_ctx *ctx, uint64_t cookie);
typedef int (*jev_imdcb_fn)(jev_aop *aop);
typedef int (*jev_rdcb_fn)(jev_aop *aop);
typedef int (*jev_drmcb_fn)(jev_aop *aop, jev_vec *posted, uint32_t count, uint32_t *repost,
                            uint64_t bufcookie);
typedef int (*jev_qcb_fn)(uint64_t uctx, jev_que *q, uint32_t event, jev_rqs *rs);
typedef uint32_t (*jev_attrcb_fn)(jev_ctx *ctx, void *cbctx, uint64_t a, uint64_t b,
                                  jev_memattr *attr);

#define JEV_QCB_DELETE 0u
#define JEV_QCB_CREATE 1u

/* ------------------------------------------------------------------ */
/* Init arguments                                                      */
/* ------------------------------------------------------------------ */

typedef struct jev_initargs {
  uint32_t version_jev_initargs;     /* must be 1 */
  uint32_t minor_jev_initargs;
  uint32_t flags_jev_initargs;
  uint32_t trans_jev_initargs;       /* jev transport id */
  jev_ccb *ccb_jev_initargs;         /* may be NULL */
  jev_wscb_fn wscb_jev_initargs;
  uint64_t cookie_jev_initargs;
  void *lctx_jev_initargs;           /* caller's transport context or NULL */
  uint32_t dbq_jev_initargs;
  uint32_t ip_jev_initargs;
  uint32_t maxmno_jev_initargs;      /* 0 means 64 */
  uint32_t maxsz_jev_initargs;       /* 0 means 1024 */
  uint32_t maxwrtspc_jev_initargs;
  jev_imdcb_fn imdcb_jev_initargs;
  uint32_t maximdmno_jev_initargs;   /* 0 or a power of two */
  uint32_t imdsz_jev_initargs;       /* 0 means 1024 */
  uint8_t *hdrsz_jev_initargs;       /* receives 48 */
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
  uint32_t level_jev_trcent;   /* 0 */
  uint8_t flags_jev_trcent;    /* 4: bits 0x1, 0x2, 0x4 */
  uint8_t pad0_jev_trcent[6];  /* 5..10 */
  uint8_t flags2_jev_trcent;   /* 11: bit 0x20 */
  uint8_t pad1_jev_trcent[8];  /* 12..19 */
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

typedef uint32_t (*jev_fini_fn)(jev_ctx *ctx, jev_rqs *rs, uint32_t flags);
typedef jev_key *(*jev_register_fn)(jev_ctx *ctx, jev_rqs *rs, void *addr, uint64_t len,
                                    uint32_t access, trelkext *ext);
typedef uint32_t (*jev_unregister_fn)(jev_ctx *ctx, jev_key *key, uint32_t flags, uint64_t unused);
typedef jev_que *(*jev_create_fn)(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname,
                                  uint64_t size, uint64_t nmsgs, jev_rdcb_fn rdcb, uint32_t flags,
                                  uint64_t cookie, jev_qcb_fn qcb, uint64_t uctx, trelkext *ext);
typedef jev_que *(*jev_open_fn)(jev_ctx *ctx, const jev_name *name, jev_rqs *rs, uint32_t flags,
                                uint64_t unused);
typedef uint64_t (*jev_delete_fn)(jev_que *q, jev_rqs *rs, uint64_t unused, trelkext *ext);
typedef uint32_t (*jev_close_fn)(jev_que *q, jev_rqs *rs, uint64_t unused, trelkext *ext);
typedef uint32_t (*jev_op_fn)(jev_que *q, jev_aop *aop);
typedef uint32_t (*jev_sends_pending_fn)(jev_ctx *ctx, jev_que *q, uint64_t unused1,
                                         uint64_t unused2);
typedef uint32_t (*jev_wait_fn)(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo,
                                uint32_t drvtmo, uint8_t *done, uint32_t *yld, uint64_t *elapsed,
                                int32_t drive, trelkext *exts);
typedef char *(*jev_getnamestr_fn)(jev_que *q);
typedef uint32_t (*jev_direct_op_fn)(jev_ctx *ctx, jev_aop *aop, const jev_name *name);
typedef uint32_t (*jev_is_dbq_fn)(const jev_name *name);
typedef void *(*jev_getname_fn)(jev_que *q, void *name);
typedef uint32_t (*jev_qry_fn)(jev_ctx *ctx, jev_rqs *rs, void *out, uint32_t attr, trelkext *ext);
typedef uint64_t (*jev_sz_fn)(jev_ctx *ctx, uint32_t kind);
typedef jev_que *(*jev_create_drmq_fn)(jev_ctx *ctx, jev_rqs *rs, void *name, const char *uname,
                                       uint64_t size, uint64_t nmsgs, jev_drmcb_fn drmcb,
                                       uint32_t flags, uint64_t cookie, jev_qcb_fn qcb,
                                       uint64_t uctx, trelkext *ext);
typedef uint64_t (*jev_qrcvbuf_fn)(jev_ctx *ctx, uint64_t unused1, jev_que *q, jev_vec *vec,
                                   uint32_t nvec, uint64_t unused2, uint64_t bufcookie);
typedef uint32_t (*jev_procfds_fn)(jev_ctx *ctx, uint64_t a, uint64_t b, uint64_t c);
typedef uint32_t (*jev_wait_fds_fn)(jev_ctx *ctx, jev_rqs *rs, uint64_t unused, uint32_t tmo,
                                    uint32_t drvtmo, uint8_t *done, uint32_t *yld,
                                    uint64_t *elapsed, int32_t drive, uint32_t fdp1,
                                    uint64_t fdp2, void *fdp3, uint32_t fdp4, uint32_t *numfds);
typedef uint32_t (*jev_mod_fn)(jev_ctx *ctx, jev_rqs *rs, jev_modreq *req, trelkext *ext);
typedef uint32_t (*jev_set_port_attr_fn)(jev_ctx *ctx, jev_rqs *rs, uint64_t attr1,
                                         uint64_t attr2, uint64_t attr3, uint32_t flags,
                                         trelkext *ext);
typedef uint32_t (*jev_get_port_attr_fn)(jev_ctx *ctx, jev_rqs *rs, uint64_t attr1,
                                         uint64_t attr2, uint64_t attr3, trelkext *ext);

/* Operations table 1: a leading word, twenty operations, then jev_ops2 */
typedef struct jev_ops {
  uint64_t rsvd_jev_ops;
  jev_fini_fn fini_jev_ops;                   /* 1 */
  jev_register_fn register_jev_ops;           /* 2 */
  jev_unregister_fn unregister_jev_ops;       /* 3 */
  jev_create_fn create_jev_ops;               /* 4 */
  jev_open_fn open_jev_ops;                   /* 5 */
  jev_delete_fn delete_jev_ops;               /* 6 */
  jev_close_fn close_jev_ops;                 /* 7 */
  jev_op_fn op_jev_ops;                       /* 8 */
  jev_sends_pending_fn sends_pending_jev_ops; /* 9 */
  jev_wait_fn wait_jev_ops;                   /* 10 */
  jev_getnamestr_fn getnamestr_jev_ops;       /* 11 */
  jev_direct_op_fn direct_op_jev_ops;         /* 12 */
  jev_is_dbq_fn is_dbq_jev_ops;               /* 13 */
  jev_getname_fn getname_jev_ops;             /* 14 */
  jev_qry_fn qry_jev_ops;                     /* 15 */
  jev_sz_fn sz_jev_ops;                       /* 16 */
  jev_create_drmq_fn create_drmq_jev_ops;     /* 17 */
  jev_qrcvbuf_fn qrcvbuf_jev_ops;             /* 18 */
  jev_procfds_fn procfds_jev_ops;             /* 19 */
  jev_wait_fds_fn wait_fds_jev_ops;           /* 20 */
  jev_ops2 *ops2_jev_ops;
} jev_ops;
JEV_STATIC_ASSERT(sizeof(jev_ops) == 22 * 8, "jev_ops size");
JEV_STATIC_ASSERT(offsetof(jev_ops, fini_jev_ops) == 8, "jev_ops slot 1");
JEV_STATIC_ASSERT(offsetof(jev_ops, wait_fds_jev_ops) == 160, "jev_ops slot 20");

/* Operations table 2: a leading word, then three operations */
struct jev_ops2 {
  uint64_t rsvd_jev_ops2;
  jev_mod_fn mod_jev_ops2;                     /* 1 */
  jev_set_port_attr_fn set_port_attr_jev_ops2; /* 2 */
  jev_get_port_attr_fn get_port_attr_jev_ops2; /* 3 */
};
JEV_STATIC_ASSERT(sizeof(struct jev_ops2) == 32, "jev_ops2 size");

/* The public head at the start of every context */
typedef struct jev_pub {
  uint64_t chk_jev_pub;   /* check word */
  uint32_t zero_jev_pub;  /* always 0 */
  jev_ops *ops_jev_pub;   /* operations table */
} jev_pub;
JEV_STATIC_ASSERT(sizeof(jev_pub) == 24, "jev_pub size");

/* The operations table of a context returned by jev_init. */
static inline jev_ops *jev_ctx_ops(jev_ctx *ctx) {
  return ((jev_pub *)(void *)ctx)->ops_jev_pub;
}

/* ------------------------------------------------------------------ */
/* Exported functions                                                  */
/* ------------------------------------------------------------------ */

/* Builds a context from args; NULL with rs filled on failure. */
jev_ctx *jev_init(jev_rqs *rs, jev_initargs *args);

/* Options that need no context (jev_getopt) or change a running one
 * (jev_setopt); len points at the record's length. */
uint32_t jev_getopt(jev_rqs *rs, uint32_t option, void *value, uint64_t *len);
uint32_t jev_setopt(jev_rqs *rs, uint32_t option, void *value, uint64_t *len);

#ifdef __cplusplus
}
#endif

#endif /* JEV_H */
