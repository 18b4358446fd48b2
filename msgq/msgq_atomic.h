// msgq service: atomic access to words that other threads or processes read
// or write (process tables, queue records in the daemon segment, records
// written by peers over RDMA). Plain words of fixed-layout records are
// reached through std::atomic_ref.
#pragma once

#include <atomic>
#include <cstdint>

template <class T>
inline std::atomic_ref<T> msgq_aref(T &w) {
  return std::atomic_ref<T>(w);
}
// A word the caller reaches through a const path; only loads are made.
template <class T>
inline std::atomic_ref<T> msgq_aref_c(const T &w) {
  return std::atomic_ref<T>(const_cast<T &>(w));
}

// Loads acquire, stores release, read-modify-writes acquire-release.
inline uint64_t msgq_aload(const uint64_t &w) { return msgq_aref_c(w).load(std::memory_order_acquire); }
inline void msgq_astore(uint64_t &w, uint64_t v) { msgq_aref(w).store(v, std::memory_order_release); }
inline bool msgq_acas(uint64_t &w, uint64_t expected, uint64_t desired) {
  return msgq_aref(w).compare_exchange_strong(expected, desired, std::memory_order_acq_rel, std::memory_order_acquire);
}
inline uint64_t msgq_aadd(uint64_t &w, uint64_t v) { return msgq_aref(w).fetch_add(v, std::memory_order_acq_rel); }
inline uint64_t msgq_asub(uint64_t &w, uint64_t v) { return msgq_aref(w).fetch_sub(v, std::memory_order_acq_rel); }
inline uint32_t msgq_aload32(const uint32_t &w) { return msgq_aref_c(w).load(std::memory_order_acquire); }
inline void msgq_astore32(uint32_t &w, uint32_t v) { msgq_aref(w).store(v, std::memory_order_release); }
