// A test suite sharing one simulated service with the REST fixture, and
// the requests the client sends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "rest/rest_fixture.h"
#include "support/sim_harness.h"

namespace sim::test {

class RestSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    HarnessOptions options;
    options.fixture = RestFixture();
    sim_ = std::make_unique<SimHarness>(options);
  }
  static void TearDownTestSuite() { sim_.reset(); }
  void SetUp() override { ASSERT_EQ(sim_->StartError(), ""); }

  static Reply As(const std::string& user, const std::string& method, const std::string& target,
                  const std::string& body = {}, Headers headers = {}) {
    headers.emplace_back("Authorization", sim_->BearerFor(user));
    return sim_->Send(method, target, body, headers);
  }
  static Reply Get(const std::string& target) { return As("user-2", "GET", target); }

  static inline std::unique_ptr<SimHarness> sim_;
};

// The folder-listing query exactly as the client encodes it.
inline const std::string kChildrenQuery =
    "drop_includes=a.source&excluded_fields=a.source%2Ca.user_permissions&hard_drop_fields=a.source%2Cproject%2Ccreator"
    "&include_deleted=false&page_size=150&sort=name%2Cid";

}  // namespace sim::test
