// The sweep's fixed costs: the host list of a subnet and the vendor dictionary load.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "halvane/lansweep/detail/vendor_dictionary.hpp"
#include "halvane/lansweep/network_calculator.hpp"

using namespace halvane;

namespace {

constexpr int kVendorEntries = 30000;

std::string hex6(int i) {
    char text[7];
    std::snprintf(text, sizeof text, "%06X", i * 131 + 7);
    return text;
}

// Rows shaped like the IEEE registry's: some names quoted with commas, multi-line addresses.
std::string registryCsv() {
    std::string csv = "Registry,Assignment,Organization Name,Organization Address\r\n";
    for (int i = 0; i < kVendorEntries; ++i) {
        csv += "MA-L," + hex6(i) + ",";
        csv += i % 3 == 0 ? "\"Vendor " + std::to_string(i) + ", Inc.\""
                          : "Vendor " + std::to_string(i) + " Corporation";
        csv += i % 7 == 0
                   ? ",\"Building " + std::to_string(i) + ",\r\nSome Street City CC 12345 \"\r\n"
                   : ",1 Some Street City CC 12345 \r\n";
    }
    return csv;
}

std::string propertyList() {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (int i = 0; i < kVendorEntries; ++i) {
        std::string h = hex6(i);
        xml += "\t<key>" + h.substr(0, 2) + "-" + h.substr(2, 2) + "-" + h.substr(4, 2) +
               "</key>\n\t<string>Vendor " + std::to_string(i) + " &amp; Sons</string>\n";
    }
    return xml + "</dict>\n</plist>\n";
}

void BM_HostsOfSlash16(benchmark::State& state) {
    for (auto _ : state) {
        auto hosts = NetworkCalculator::getAllHostsForIPAndSubnet("10.20.30.40", "255.255.0.0");
        benchmark::DoNotOptimize(hosts);
    }
    state.SetItemsProcessed(state.iterations() * 65534);
}
BENCHMARK(BM_HostsOfSlash16)->Unit(benchmark::kMillisecond);

void BM_HostsOfSlash24(benchmark::State& state) {
    for (auto _ : state) {
        auto hosts = NetworkCalculator::getAllHostsForIPAndSubnet("192.168.1.37", "255.255.255.0");
        benchmark::DoNotOptimize(hosts);
    }
}
BENCHMARK(BM_HostsOfSlash24)->Unit(benchmark::kMicrosecond);

void BM_VendorCsv30k(benchmark::State& state) {
    const std::string csv = registryCsv();
    for (auto _ : state) {
        auto dictionary = VendorDictionary::fromOuiCsv(csv);
        if (!dictionary || dictionary->size() != kVendorEntries)
            state.SkipWithError("the CSV did not load");
        benchmark::DoNotOptimize(dictionary);
    }
}
BENCHMARK(BM_VendorCsv30k)->Unit(benchmark::kMillisecond);

void BM_VendorPlist30k(benchmark::State& state) {
    const std::string xml = propertyList();
    for (auto _ : state) {
        auto dictionary = VendorDictionary::fromPropertyList(xml);
        if (!dictionary || dictionary->size() != kVendorEntries)
            state.SkipWithError("the property list did not load");
        benchmark::DoNotOptimize(dictionary);
    }
}
BENCHMARK(BM_VendorPlist30k)->Unit(benchmark::kMillisecond);

// The registry Debian installs (about 32,000 entries), file reading included.
void BM_VendorInstalledRegistry(benchmark::State& state) {
    const char* path = "/usr/share/ieee-data/oui.csv";
    if (!std::filesystem::exists(path)) {
        state.SkipWithError("ieee-data is not installed");
        return;
    }
    for (auto _ : state) {
        auto dictionary = VendorDictionary::load(path);
        if (!dictionary)
            state.SkipWithError("the registry did not load");
        benchmark::DoNotOptimize(dictionary);
    }
}
BENCHMARK(BM_VendorInstalledRegistry)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
