#pragma once
// Randomness for scheduling decisions (race fairness). Not for secrets:
// secret material comes from the crypto layer.

#include <random>

namespace tessarel::runtime {

inline bool random_bit() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return ((engine() >> 15) & 1u) != 0;  // the high bits of an LCG are the good ones
}

}  // namespace tessarel::runtime
