#pragma once
// The umbrella header an application includes.
#include "halvane/platform/deployment.hpp"
#include "halvane/platform/main_queue.hpp"
