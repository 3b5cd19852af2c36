#include "kestro/types/retry_backoff.hpp"

#include <algorithm>
#include <limits>

namespace kestro::types {

void RetryBackoff::increase() {
  using Rep = Duration::rep;
  constexpr Rep kMax = std::numeric_limits<Rep>::max();
  const Rep count = std::max<Rep>(current.count(), 0);
  Rep product = kMax;
  if (multiplier == 0) {
    product = 0;
  } else if (count <= kMax / static_cast<Rep>(multiplier)) {
    product = count * static_cast<Rep>(multiplier);
  }
  current = std::min(Duration(product), maximum);
}

}  // namespace kestro::types
