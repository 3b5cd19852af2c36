// The events report against the slow way of reading and writing each text again: whatever the
// text, the report holds exactly what that gives, or the text is dropped with an error. A text
// that went through a list of queued events gives the same report as the plain text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "kestro/controlplane/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto report = kestro::controlplane::build_events_report({text});
  {
    kestro::controlplane::QueuedEvents queued;
    queued.push_text(text);
    queued.push_text(text);
    kestro::controlplane::QueuedEvents moved;
    queued.move_front_to(1, moved);
    moved.append(queued);
    const auto twice = kestro::controlplane::build_events_report({text, text});
    const auto from_list = kestro::controlplane::build_queued_events_report(moved);
    if (from_list.text != twice.text || from_list.errors != twice.errors) std::abort();
  }
  bool too_deep = false;
  const auto value = nlohmann::json::parse(
      text,
      [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= 128) {
          too_deep = true;
        }
        return true;
      },
      false);
  if (too_deep || value.is_discarded()) {
    if (report.errors.size() != 1 || report.text != R"({"count":0,"events":[]})") std::abort();
    return 0;
  }
  const std::string expected =
      R"({"count":1,"events":[)" +
      value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "]}";
  if (!report.errors.empty() || report.text != expected) std::abort();
  return 0;
}
