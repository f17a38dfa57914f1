/* Preloaded into kwo by the companion's start-up test: ML-KEM key generation always fails. */
#include <stdint.h>

__attribute__((visibility("default"))) uint32_t xolun_kem_generate_keypair(uint8_t public_key[1184],
                                                                         uint8_t secret_key[64]) {
  (void)public_key;
  (void)secret_key;
  return 7;
}
