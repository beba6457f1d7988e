// The lab as the tests find it: the environment is there, the run is the socket kind it says,
// and the lab deployment is in place before any test sends a packet.
#include <gtest/gtest.h>

#include "halvane/icmp/phone_net_diagnosis_helper.hpp"
#include "tests/lab/lab_env.hpp"

namespace {

class LabEnvironment : public testing::Environment {
  public:
    // Subsystem labs of their own (tests/lab/*_lab.sh) run their tests without the shared lab's
    // environment and set their own deployment.
    void SetUp() override {
        if (std::getenv("HALVANE_LAB_ROUTER_HOST") != nullptr) {
            halvane::Deployment::setCurrent(halvane::lab::deployment());
        }
    }
};

const auto* const registered = testing::AddGlobalTestEnvironment(new LabEnvironment);

}  // namespace

TEST(Lab, PingGroupRangeMatchesTheRun) {
    EXPECT_EQ(halvane::lab::pingGroupRange(),
              halvane::lab::pingSocketsAllowed() ? "0 2147483647" : "1 0");
}

TEST(Lab, NodeNamesResolveFromThePhone) {
    using halvane::PhoneNetDiagnosisHelper;
    EXPECT_EQ(PhoneNetDiagnosisHelper::resolveHost(halvane::lab::host("live")),
              (std::vector<std::string>{halvane::lab::ipv4("live")}));
    EXPECT_TRUE(PhoneNetDiagnosisHelper::resolveHost(halvane::lab::host("v6only")).empty());
    EXPECT_TRUE(
        PhoneNetDiagnosisHelper::resolveHost(halvane::lab::value("UNRESOLVABLE_HOST")).empty());
}
