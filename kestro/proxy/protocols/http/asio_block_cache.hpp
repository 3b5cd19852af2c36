#pragma once
// The Asio block cache's bound, raised while a request is under way. Internal to the serving.
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>
#include <cstddef>
#include <utility>

namespace kestro::proxy::protocols::http {
namespace detail {

// A request frees its coroutine frames and operations (about 40 blocks, most of their bytes in
// two frames of 2-3 KB) on its worker when it ends, and the next request takes blocks of the same
// sizes. While it is under way it lets the worker's Asio block cache keep kRequestBlocks more, so
// that with many requests under way the next one finds its blocks there instead of the heap; when
// requests end, what is beyond the bound goes back to the heap. Workers run one thread each, so a
// request ends on the thread it raised.
struct RequestBlocks {
  static constexpr std::size_t kRequestBlocks = 48 * 1024;
  static void raise(bool& raised) {
    if (auto* thread = boost::asio::detail::thread_context::top_of_thread_call_stack()) {
      boost::asio::detail::thread_info_base::raise_cache_bound(thread, kRequestBlocks);
      raised = true;
    }
  }
  static void lower(bool& raised) {
    if (!std::exchange(raised, false)) return;
    boost::asio::detail::thread_info_base::lower_cache_bound(
        boost::asio::detail::thread_context::top_of_thread_call_stack(), kRequestBlocks);
  }
};

}  // namespace detail
}  // namespace kestro::proxy::protocols::http
