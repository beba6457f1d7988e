#include <gtest/gtest.h>

#include "halvane/clients/network_layer.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/environment.hpp"
#include "halvane/sdk/halvane_configuration.hpp"

using namespace halvane;

TEST(Configuration, MissingKeysGetTheirDefaultsAndEmptyOnesStay) {
    HalvaneConfiguration none(std::nullopt, std::nullopt, Environment::production());
    EXPECT_EQ(none.apiKey(), "");
    EXPECT_EQ(none.requestKey(), "7c1e9b20-3d4a-4f6e-8b15-2a9d0c3e6f71");
    EXPECT_EQ(none.environment().kind(), Environment::Kind::production);
    HalvaneConfiguration empty("k", "", Environment());
    EXPECT_EQ(empty.requestKey(), "");
    EXPECT_EQ(empty.environment().kind(), Environment::Kind::staging);
    EXPECT_EQ(HalvaneVersionNumber, 1.0);
    EXPECT_STREQ(reinterpret_cast<const char*>(HalvaneVersionString),
                 "@(#)PROGRAM:Halvane  PROJECT:Halvane-1\n");
}

TEST(Environment, BaseUrlsFollowTheEnvironmentRules) {
    struct Case {
        Environment environment;
        std::string api;
        std::string viewer;
    } cases[] = {
        {Environment::custom(" https://a.example/// "), "https://a.example/api/v1",
         "https://a.example/"},
        {Environment::custom("https://a.example", "https://b.example/"), "https://a.example/api/v1",
         "https://b.example/"},
        {Environment::custom(" https://a.example/\n"), "https://a.example/api/v1",
         "https://a.example/"},
        {Environment::custom("https://a.example//"), "https://a.example/api/v1",
         "https://a.example/"},
        // Unicode white space (no-break space, line separator) is trimmed too.
        {Environment::custom("\u00a0https://a.example/\u2028"), "https://a.example/api/v1",
         "https://a.example/"},
        {Environment::custom("/"), "/api/v1", "/"},
        {Environment::custom(""), "/api/v1", "/"},
        {Environment::staging(), "https://api.staging.halvane.example/api/v1",
         "https://report.staging.halvane.example/"},
        {Environment::testing(), "https://api.dev.halvane.example/api/v1",
         "https://report.dev.halvane.example/"},
        {Environment::production(), "https://halvane.example/api/v1", "https://halvane.example/"},
    };
    // The named environments are where a deployment puts them (the built-in one names none).
    Deployment deployment = Deployment::builtIn();
    deployment.backend = {"https://api.staging.halvane.example",
                          "https://report.staging.halvane.example",
                          "https://api.dev.halvane.example", "https://report.dev.halvane.example",
                          "https://halvane.example"};
    Deployment::setCurrent(deployment);
    for (const auto& c : cases) {
        EXPECT_EQ(apiBaseUrl(c.environment), c.api) << c.environment.baseUrl();
        EXPECT_EQ(frontendBaseUrl(c.environment), c.viewer) << c.environment.baseUrl();
    }
    auto custom = Environment::custom("A");
    EXPECT_EQ(custom.kind(), Environment::Kind::custom);
    EXPECT_EQ(custom.baseUrl(), "A");
    EXPECT_FALSE(custom.frontendUrl());
    EXPECT_EQ(Endpoint::dnsConfig(apiBaseUrl(Environment::custom("http://h.example/"))).urlText(),
              "http://h.example/api/v1/scan_configs/dns_config");
    // No backend at all: nothing to post to, no viewer; the built-in deployment names none for
    // the named environments either.
    EXPECT_EQ(apiBaseUrl(Environment::none()), "");
    EXPECT_EQ(frontendBaseUrl(Environment::none()), "");
    Deployment::setCurrent(Deployment::builtIn());
    for (auto named : {Environment::staging(), Environment::testing(), Environment::production()})
        EXPECT_EQ(backendUrl(named), "");
    EXPECT_EQ(backendUrl(Environment::custom("https://a.example/")), "https://a.example");
}
