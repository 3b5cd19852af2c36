// Function-entry recorder for files_entered.sh: linked only into a measuring build compiled with
// -finstrument-functions. SIGUSR1 starts a recording, SIGUSR2 ends it and writes every entry and
// exit (thread, kind, address relative to the executable) to $TRACE_OUT.
#include <dlfcn.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

struct Record {
  void* function;
  unsigned thread;
  bool exit;
};

constexpr std::size_t kMaxRecords = std::size_t{4} << 20;
Record* records = nullptr;
std::atomic<std::size_t> recorded{0};
std::atomic<bool> recording{false};

__attribute__((no_instrument_function)) unsigned thread_number() {
  static thread_local unsigned number = 0;
  static std::atomic<unsigned> next{1};
  if (number == 0) number = next++;
  return number;
}

__attribute__((no_instrument_function)) void write_records() {
  const char* path = std::getenv("TRACE_OUT");
  FILE* out = std::fopen(path != nullptr ? path : "/tmp/trace.out", "w");
  if (out == nullptr) return;
  Dl_info info{};
  dladdr(reinterpret_cast<void*>(&write_records), &info);
  const auto base = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  std::size_t count = recorded.load();
  if (count > kMaxRecords) count = kMaxRecords;
  for (std::size_t i = 0; i < count; ++i) {
    std::fprintf(
        out, "%u %c %lx\n", records[i].thread, records[i].exit ? 'x' : 'e',
        static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(records[i].function) - base));
  }
  std::fclose(out);
}

__attribute__((no_instrument_function)) void on_signal(int signal_number) {
  if (signal_number == SIGUSR1) {
    recorded = 0;
    recording = true;
  } else {
    recording = false;
    write_records();
  }
}

__attribute__((constructor, no_instrument_function)) void start() {
  records = static_cast<Record*>(std::calloc(kMaxRecords, sizeof(Record)));
  signal(SIGUSR1, on_signal);
  signal(SIGUSR2, on_signal);
}

__attribute__((no_instrument_function)) void record(void* function, bool exit) {
  if (!recording.load(std::memory_order_relaxed) || records == nullptr) return;
  const std::size_t i = recorded.fetch_add(1, std::memory_order_relaxed);
  if (i < kMaxRecords) records[i] = Record{function, thread_number(), exit};
}

}  // namespace

extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* function, void*) {
  record(function, false);
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* function, void*) {
  record(function, true);
}
}
