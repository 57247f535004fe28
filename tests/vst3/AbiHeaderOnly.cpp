// Compiled on its own by a test: the VST3 declarations need nothing but the standard library.
#include "Vst3Abi.h"
#include "Vst3RegistrySeam.h"
#include "Vst3Strings.h"
