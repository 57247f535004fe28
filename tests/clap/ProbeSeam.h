#pragma once
// The probe plug-in's line to the test host: a private host extension through which the probe
// reports every framework hook the CLAP wrapper calls, so that tests see the mapping from host
// calls to hooks through the module's ABI alone.

#define PT_CLAP_EXT_TEST_PROBE "com.Velloran.Pulsetide.test-probe"

typedef struct pt_clap_test_probe {
  void* ctx;
  void (*record)(void* ctx, const char* hook, double a, double b);
} pt_clap_test_probe_t;
