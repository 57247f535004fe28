/* A private host extension that only test hosts answer. When the host's get_extension returns
 * this record for PT_CLAP_EXT_TEST_REGISTRY, the instance joins the registry segment it names
 * instead of the machine-wide one, so that tests never touch the registry real hosts use.
 * Real hosts do not know the id and answer null. */
#ifndef PULSETIDE_CLAP_TEST_SEAM_H
#define PULSETIDE_CLAP_TEST_SEAM_H

#define PT_CLAP_EXT_TEST_REGISTRY "com.Velloran.Pulsetide.test-registry"

typedef struct pt_clap_test_registry {
  const char* segment_name; /* copied by the instance; null or "" means the default */
} pt_clap_test_registry_t;

#endif /* PULSETIDE_CLAP_TEST_SEAM_H */
