#pragma once
// The umbrella header an application includes.
#include "halvane/device/location_provider.hpp"
#include "halvane/icmp/new_simple_ping.hpp"
#include "halvane/icmp/phone_net_diagnosis_helper.hpp"
#include "halvane/icmp/simple_ping.hpp"
#include "halvane/platform/main_queue.hpp"
#include "halvane/report/payload.hpp"
#include "halvane/report/report.hpp"
#include "halvane/sdk/deployment.hpp"
#include "halvane/sdk/environment.hpp"
#include "halvane/sdk/halvane_configuration.hpp"
#include "halvane/sdk/halvane_delegate.hpp"
#include "halvane/sdk/halvane_manager.hpp"
