#include "kestro/platform/com.hpp"

namespace kestro::platform {

ComInitialising& com_initializer() {
  static NoopComInitializer hook;
  return hook;
}

}  // namespace kestro::platform
