/* jev: message queues over the trelk transport (public interface). */
#ifndef JEV_H
#define JEV_H

#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif

#endif /* JEV_H */
