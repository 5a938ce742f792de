// The self-update helper ZelliveSelf, built for the engine's own target and carried unchanged
// in the engine (the build generates its definition from update/self/).
#pragma once

namespace ZELUP {

extern const unsigned char kSelfHelperImage[];
extern const unsigned long kSelfHelperImageSize;

}  // namespace ZELUP
