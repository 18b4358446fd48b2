/* The operations tables of every context.
 *
 * One constant table per vector, in slot order; every slot names its
 * function. jev_init copies the tables into the context's head. */

#include "context/jev_context_int.h"
#include "ops/jev_ops.h"
#include "queues/jev_queues.h"

const jev_ops2 jev_ops2_table = {
    .rsvd_jev_ops2 = 0,
    .mod_jev_ops2 = jev_mod,
    .set_port_attr_jev_ops2 = jev_set_port_attr,
    .get_port_attr_jev_ops2 = jev_get_port_attr,
};

/* The link to table 2 is the context's own copy of it (jev_init sets it);
 * here it names the constant table 2. */
const jev_ops jev_ops_table = {
    .rsvd_jev_ops = 0,
    .fini_jev_ops = jev_fini,
    .register_jev_ops = jev_register,
    .unregister_jev_ops = jev_unregister,
    .create_jev_ops = jev_create,
    .open_jev_ops = jev_open,
    .delete_jev_ops = jev_delete,
    .close_jev_ops = jev_close,
    .op_jev_ops = jev_op,
    .sends_pending_jev_ops = jev_sends_pending,
    .wait_jev_ops = jev_wait,
    .getnamestr_jev_ops = jev_getnamestr,
    .direct_op_jev_ops = jev_direct_op,
    .is_dbq_jev_ops = jev_is_dbq,
    .getname_jev_ops = jev_getname,
    .qry_jev_ops = jev_qry,
    .sz_jev_ops = jev_sz,
    .create_drmq_jev_ops = jev_create_drmq,
    .qrcvbuf_jev_ops = jev_qrcvbuf,
    .procfds_jev_ops = jev_procfds,
    .wait_fds_jev_ops = jev_wait_fds,
    .ops2_jev_ops = const_cast<jev_ops2 *>(&jev_ops2_table),
};
