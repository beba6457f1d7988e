#include <cstdio>

#include "halvane/halvane.hpp"

int main() {
    halvane::HalvaneConfiguration configuration(std::nullopt, std::nullopt,
                                                halvane::Environment::custom("http://127.0.0.1:9"));
    std::printf("%s %s\n", halvane::apiBaseUrl(configuration.environment()).c_str(),
                configuration.requestKey().c_str());
    return HalvaneVersionNumber == 1.0 ? 0 : 1;
}
