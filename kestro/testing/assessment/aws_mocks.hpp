#pragma once

// gMock double of the AWS source, for tests only (this header pulls in gMock). An expectation
// answers with the awaitable itself: `.WillOnce(Return(ready(value)))` cannot copy an awaitable,
// so use ReturnReady of host/host_mocks.hpp or a callable that makes it.

#include <gmock/gmock.h>

#include <string>

#include "kestro/assessment/aws.hpp"

namespace kestro::assessment::aws {

class MockAwsAssessmentGathering : public AwsAssessmentGathering {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<AwsEc2Metadata>>, fetch_aws_ec2_metadata, (),
              (const, override));
  MOCK_METHOD(boost::asio::awaitable<core::Result<AwsEcsMetadata>>, fetch_aws_ecs_metadata,
              (std::string uri), (const, override));
};

}  // namespace kestro::assessment::aws
