#pragma once

// The agent proxy's metric families: labelled 64-bit values, one per label set, kept for the
// whole process and written in the Prometheus text exposition format.
//
// The families are our own rather than a metrics library's because an absent label value and an
// empty one must stay two series (the label sets hash and compare presence), which label maps
// of text cannot express.

#include <array>
#include <atomic>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestro/controlplane/metrics.hpp"

namespace kestro::controlplane {

enum class MetricType : std::uint8_t { Counter, Gauge };

namespace detail {
// Ids of families, never reused: a thread's note of a series names its family by id, so a note
// left by a family that is gone never matches a new one made at the same address.
inline std::uint64_t next_metric_family_id() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace detail

// One family: a map from a label set to a value created at 0 on its first use. Finding a series
// takes the read side of the lock, creating one the write side; the lock is held for one map
// operation only. A series keeps one cell per thread that updated it, each on a cache line of its
// own and written by that thread only, so that workers counting the same series never write a
// line another worker writes; reading a series sums its cells. Each thread notes the cells it
// updated last in a few slots, so a request that counts on the series of the request before it
// takes no lock: series and cells are never removed and never move, so a noted address stays good
// as long as its family.
template <class Labels>
class MetricFamily {
 public:
  MetricFamily(std::string_view name, std::string_view help, MetricType type)
      : name_(name), help_(help), type_(type) {}
  MetricFamily(const MetricFamily&) = delete;
  MetricFamily& operator=(const MetricFamily&) = delete;

  // Adds `delta` (negative to lower a gauge) to the series of `labels`.
  void add(const Labels& labels, std::int64_t delta) {
    std::atomic<std::int64_t>& cell = own_cell(labels);
    // No other thread writes this cell, so no update can be lost between the load and the store;
    // readers only ever see whole values.
    cell.store(cell.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

  // The series' value; none when the label set was never used.
  std::optional<std::int64_t> value(const Labels& labels) const {
    std::shared_lock lock(mutex_);
    const auto it = series_.find(labels);
    if (it == series_.end()) return std::nullopt;
    return sum(it->second);
  }

  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return series_.size();
  }

  // Every series and its value at one moment, in no particular order.
  std::vector<std::pair<Labels, std::int64_t>> snapshot() const {
    std::shared_lock lock(mutex_);
    std::vector<std::pair<Labels, std::int64_t>> out;
    out.reserve(series_.size());
    for (const auto& [labels, cells] : series_) out.emplace_back(labels, sum(cells));
    return out;
  }

  std::string_view name() const { return name_; }
  std::string_view help() const { return help_; }
  MetricType type() const { return type_; }

 private:
  // One thread's share of a series. Aligned so that no two threads' cells share a line.
  struct alignas(64) Cell {
    explicit Cell(std::thread::id owner) : owner(owner) {}
    std::atomic<std::int64_t> value{0};
    // A thread id is reused only once its thread has ended, so a cell has one writer at a time.
    std::thread::id owner;
  };
  using Cells = std::forward_list<Cell>;

  // A cell this thread found before: its family's id, its labels and the cell's value.
  struct NotedSeries {
    std::uint64_t family = 0;
    Labels labels;
    std::atomic<std::int64_t>* value = nullptr;
  };
  static constexpr std::size_t kNotedSlots = 8;

  static std::int64_t sum(const Cells& cells) {
    std::int64_t total = 0;
    for (const Cell& cell : cells) total += cell.value.load(std::memory_order_relaxed);
    return total;
  }

  std::atomic<std::int64_t>& own_cell(const Labels& labels) {
    thread_local std::array<NotedSeries, kNotedSlots> noted;
    NotedSeries& slot = noted[LabelSetHash{}(labels) % kNotedSlots];
    if (slot.family == id_ && slot.labels == labels) return *slot.value;
    std::atomic<std::int64_t>* value = find_cell(labels);
    slot.family = id_;
    slot.labels = labels;
    slot.value = value;
    return *value;
  }

  std::atomic<std::int64_t>* find_cell(const Labels& labels) {
    const std::thread::id self = std::this_thread::get_id();
    const auto own = [self](Cells& cells) -> Cell* {
      for (Cell& cell : cells) {
        if (cell.owner == self) return &cell;
      }
      return nullptr;
    };
    {
      std::shared_lock lock(mutex_);
      const auto it = series_.find(labels);
      if (it != series_.end()) {
        if (Cell* cell = own(it->second)) return &cell->value;
      }
    }
    std::unique_lock lock(mutex_);
    Cells& cells = series_.try_emplace(labels).first->second;
    if (Cell* cell = own(cells)) return &cell->value;
    // Nodes never move, so the address outlives the lock.
    return &cells.emplace_front(self).value;
  }

  const std::uint64_t id_ = detail::next_metric_family_id();
  std::string name_;
  std::string help_;
  MetricType type_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<Labels, Cells, LabelSetHash> series_;
};

// A handle to the eleven metric families of the agent proxy. `shared()` gives the process-wide
// record, created empty on its first use; every copy of a handle reaches the same families.
class ProxyMetrics {
 public:
  struct Families;

  // The process-wide record; never destroyed, so a reference to it needs no copy of the handle.
  static const ProxyMetrics& shared();
  // A record of its own, empty, for a test or a second registry.
  static ProxyMetrics make();

  // Requests steered to the proxy through the transparent port.
  MetricFamily<SteeringLabels>& transparent_steering() const;
  // Credential injections per request, by outcome. Updated by the engine.
  MetricFamily<CredentialInjectionLabels>& credential_injection() const;
  // Connections accepted per listener port.
  MetricFamily<ProxyPortLabels>& proxy_port_connections() const;
  // Requests explicitly steered to the proxy. Updated by the engine.
  MetricFamily<SteeringLabels>& explicit_steering() const;
  // Open connections per listener port. Updated by the engine.
  MetricFamily<ProxyPortLabels>& proxy_port_active() const;
  // Directive requests to the control plane, and those that failed.
  MetricFamily<ResourceSetLabels>& directive_requests() const;
  MetricFamily<ResourceSetLabels>& directive_failures() const;
  // Credential requests to the control plane, and those that failed.
  MetricFamily<ResourceSetLabels>& credential_requests() const;
  MetricFamily<ResourceSetLabels>& credential_failures() const;
  // Constant 1 per running component and its version, and per component and its host name.
  MetricFamily<ComponentVersionLabels>& component_version() const;
  MetricFamily<ComponentHostnameLabels>& component_hostname() const;

  friend bool operator==(const ProxyMetrics& a, const ProxyMetrics& b) {
    return a.families_ == b.families_;
  }

 private:
  explicit ProxyMetrics(std::shared_ptr<Families> families) : families_(std::move(families)) {}
  std::shared_ptr<Families> families_;
};

// The record in the Prometheus text exposition format (version 0.0.4): per family its HELP and
// TYPE lines and one line per series, label values escaped, series in label order. The three
// families the engine updates are always written; the other eight only once they have a series.
// Series whose label sets write alike (an absent value beside an empty one) are written as one
// line with their sum, so that a scrape never holds the same series twice.
std::string write_prometheus_text(const ProxyMetrics& metrics);

}  // namespace kestro::controlplane
