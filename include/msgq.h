/* msgq: SysV-style typed message queues (public interface). */
#ifndef MSGQ_H
#define MSGQ_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* MSGQ_H */
