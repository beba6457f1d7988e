#include "halvane/sdk/halvane_configuration.hpp"

extern "C" const double HalvaneVersionNumber = 1.0;
extern "C" const unsigned char HalvaneVersionString[] = "@(#)PROGRAM:Halvane  PROJECT:Halvane-1\n";
