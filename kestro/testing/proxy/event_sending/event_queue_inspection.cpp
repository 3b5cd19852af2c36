#include "kestro/testing/proxy/event_sending/event_queue_inspection.hpp"

#include <mutex>

namespace kestro::proxy::event_sending {

struct EventQueueInspection {
  static std::vector<std::string> texts(const EventQueue& queue) {
    auto& shared = *queue.shared_;
    std::vector<std::string> texts;
    std::lock_guard registry(shared.shards_mutex);
    for (const auto& events : shared.put_back) {
      for (const auto event : events.events) texts.emplace_back(event.text());
    }
    const std::size_t shards = shared.shards.size();
    for (std::size_t i = 0; i < shards; ++i) {
      EventQueue::Shard& shard = *shared.shards[(shared.next_shard + i) % shards];
      std::lock_guard guard(shard.mutex);
      for (const auto& list : shard.full) {
        for (const auto event : list) texts.emplace_back(event.text());
      }
      for (const auto event : shard.events) texts.emplace_back(event.text());
    }
    return texts;
  }

  static bool over_bound(const EventQueue& queue) {
    const EventQueue::Totals all = queue.totals();
    return all.count > queue.limit() || all.bytes > queue.shared_->byte_limit;
  }
};

boost::asio::awaitable<std::vector<std::string>> queued_texts(const EventQueue& queue) {
  co_return EventQueueInspection::texts(queue);
}

boost::asio::awaitable<bool> is_over_bound(const EventQueue& queue) {
  co_return EventQueueInspection::over_bound(queue);
}

}  // namespace kestro::proxy::event_sending
