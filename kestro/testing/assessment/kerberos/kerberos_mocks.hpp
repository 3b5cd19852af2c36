#pragma once

// gMock doubles of the Kerberos interfaces, for tests only (this header pulls in gMock).

#include <gmock/gmock.h>

#include "kestro/assessment/kerberos/kerberos_assessment.hpp"
#include "kestro/assessment/kerberos/windows/domain.hpp"
#include "kestro/assessment/kerberos/windows/security_context.hpp"

namespace kestro::assessment::kerberos {

class MockKerberosAssessmentGathering : public KerberosAssessmentGathering {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<KerberosAssessment>>, get, (), (const, override));
};

namespace windows {

class MockDomainGathering : public DomainGathering {
 public:
  MOCK_METHOD(boost::asio::awaitable<core::Result<std::string>>, get, (), (const, override));
};

class MockSecurityContext : public SecurityContext {
 public:
  MOCK_METHOD(core::Result<void>, complete_context, (std::span<const std::uint8_t> server_token),
              (override));
};

}  // namespace windows
}  // namespace kestro::assessment::kerberos
