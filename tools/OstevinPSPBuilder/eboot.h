/*
 * The game bundle EBOOT.PBP: PARAM.SFO, the menu icon and the engine module.
 */
#ifndef OSTEVIN_EBOOT_H
#define OSTEVIN_EBOOT_H

#include <array>
#include <cstddef>
#include <cstdint>

/* The PARAM.SFO the bundle carries: 312 bytes, little-endian. */
constexpr size_t kParamSfoSize = 312;
const std::array<uint8_t, kParamSfoSize> &param_sfo();

/* The PBP header opening the bundle: ten little-endian words. */
constexpr size_t kPbpHeaderSize = 40;

/* Writes out_path/EBOOT.PBP from in_path/ICON0.PNG and the built-ins. */
void build_eboot(const char *in_path, const char *out_path);

#endif
