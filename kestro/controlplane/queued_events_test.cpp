#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestro/controlplane/commands.hpp"

namespace kestro::controlplane {
namespace {

struct Expected {
  std::string text;
  bool written;
};

std::vector<Expected> entries_of(const QueuedEvents& list) {
  std::vector<Expected> out;
  for (const auto entry : list) out.push_back({std::string(entry.text()), entry.written()});
  return out;
}

std::string joined_texts(const std::vector<std::string>& texts) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i == 0 ? "" : ",") + texts[i];
  return out;
}

std::vector<std::string> texts_of(const QueuedEvents& list) {
  std::vector<std::string> out;
  for (const auto entry : list) out.emplace_back(entry.text());
  return out;
}

QueuedEvents list_of(std::size_t count, const std::string& prefix) {
  QueuedEvents list;
  for (std::size_t i = 0; i < count; ++i) list.push_text(prefix + std::to_string(i));
  return list;
}

// Batches are moved out of the front of a long list while more is appended: every text comes out
// once, in order, with its byte count, however often the list compacts its front, and what each
// list holds is always its texts joined by commas.
TEST(QueuedEvents, MovesFromTheFrontKeepOrderBytesAndTheJoinedForm) {
  QueuedEvents source = list_of(300, "event-");
  std::vector<std::string> expected = texts_of(source);
  QueuedEvents taken;
  std::size_t next = 300;
  for (const std::size_t batch : {1u, 50u, 64u, 7u, 0u, 120u, 50u, 50u, 50u, 500u}) {
    source.move_front_to(batch, taken);
    // Appends between takes land behind what is left.
    for (int i = 0; i < 3; ++i) {
      const std::string text = "late-" + std::to_string(next++);
      source.push_text(text);
      expected.push_back(text);
    }
    std::vector<std::string> now = texts_of(taken);
    const auto rest = texts_of(source);
    now.insert(now.end(), rest.begin(), rest.end());
    ASSERT_EQ(now, expected) << batch;
    EXPECT_EQ(source.joined(), joined_texts(rest));
    EXPECT_EQ(taken.joined(), joined_texts(texts_of(taken)));
    std::size_t bytes = 0;
    for (const auto& text : rest) bytes += text.size();
    EXPECT_EQ(source.text_bytes(), bytes);
  }
}

// A list taken back to an earlier length loses exactly the later events, also after its front was
// moved out; appending one list to another copies texts and marks.
TEST(QueuedEvents, TruncateAndAppendKeepTheRestIntact) {
  QueuedEvents list = list_of(100, "a");
  QueuedEvents front;
  list.move_front_to(70, front);
  list.push_text("");
  list.push_text("b");
  list.truncate(30);
  const auto all = texts_of(list_of(100, "a"));
  EXPECT_EQ(texts_of(list), std::vector<std::string>(all.begin() + 70, all.end()));
  EXPECT_EQ(list.joined(), joined_texts(texts_of(list)));
  EXPECT_EQ(list.size(), 30u);
  list.truncate(0);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.text_bytes(), 0u);
  EXPECT_EQ(list.joined(), "");

  QueuedEvents other;
  other.push_text("");
  other.push_text("{\"x\":1}");
  front.append(other);
  EXPECT_EQ(front.size(), 72u);
  EXPECT_EQ(entries_of(front).back().text, "{\"x\":1}");
  EXPECT_FALSE(entries_of(front).back().written);
  EXPECT_EQ(front.joined(), joined_texts(texts_of(front)));
}

}  // namespace
}  // namespace kestro::controlplane
