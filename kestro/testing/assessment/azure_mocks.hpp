#pragma once

// gMock double of the Azure source, for tests only (this header pulls in gMock). An expectation
// answers with the awaitable itself, made by a callable: `.WillOnce([] { return ready(value); })`.

#include <gmock/gmock.h>

#include "kestro/assessment/azure.hpp"

namespace kestro::assessment::azure {

class MockAzureAssessmentGathering : public AzureAssessmentGathering {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<AzureAttestationMetadata>>, fetch_azure_metadata,
              (), (const, override));
};

}  // namespace kestro::assessment::azure
