#include "kestro/proxy/protocols/http/filters/get_server_workload_addr.hpp"

namespace kestro::proxy::protocols::http::filters {

const ResponseServerWorkloadAddr& ResponseServerWorkloadAddr::instance() {
  static const ResponseServerWorkloadAddr instance;
  return instance;
}

}  // namespace kestro::proxy::protocols::http::filters
