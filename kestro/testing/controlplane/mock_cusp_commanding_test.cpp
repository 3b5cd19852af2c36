// The gMock double of CuspCommanding stands in for the client wherever a CuspCommanding is taken.

#include "kestro/testing/controlplane/mock_cusp_commanding.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kestro/core/runtime.hpp"

namespace kestro::controlplane {
namespace {

using ::testing::_;
using ::testing::Field;
using testing::controlplane::AnswerWith;
using testing::controlplane::AnswerWithStream;
using testing::controlplane::MockCuspCommanding;

asio::awaitable<std::vector<std::string>> use(CuspCommanding& client) {
  std::vector<std::string> seen;
  GrpcRequest<PolicyRequest> request{{"c", "a", "w"}, {}, {}};
  auto policy = co_await client.get_policy(std::move(request));
  seen.push_back(debug_string(policy));
  GrpcRequest<CommandRequest> commands;
  auto stream = co_await client.get_commands(std::move(commands));
  if (stream) {
    for (;;) {
      auto item = co_await stream->message.next();
      if (!item) break;
      seen.push_back(*item ? debug_string(**item) : item->error().message);
    }
  }
  co_return seen;
}

TEST(MockCuspCommanding, AnswersFromExpectations) {
  MockCuspCommanding mock;
  EXPECT_CALL(mock, get_policy(Field(&GrpcRequest<PolicyRequest>::message,
                                     Field(&PolicyRequest::client_request, "c"))))
      .WillOnce(AnswerWith(GrpcResult<PolicyResponse>(
          core::unexpected(GrpcStatus{StatusCode::NotFound, "no policy", {}, {}}))));
  EXPECT_CALL(mock, get_commands(_))
      .WillOnce(AnswerWithStream(
          {CommandResponse{1},
           CommandItem(core::unexpected(GrpcStatus{StatusCode::Unavailable, "gone", {}, {}}))}));
  asio::io_context io;
  auto seen = core::run_task(io, use(mock));
  EXPECT_EQ(
      seen,
      (std::vector<std::string>{
          R"(Err(GrpcStatus { code: NotFound, message: "no policy", details: [], metadata: {} }))",
          "CommandResponse { command: GetConfiguration }", "gone"}));
}

}  // namespace
}  // namespace kestro::controlplane
