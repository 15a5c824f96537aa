// The colour unit of the tray's toolbar packs: at its start it fills 57
// colour variables, which no code of skytray reads. They are kept as one
// table in their fixed order, filled from the constant values by the start.
#pragma once

#include <array>
#include <cstddef>

#include "app/web/skytray/glass_utils.h"

constexpr size_t kUnitColourCount = 57;

// The values the start puts into the variables, in their order (0x00BBGGRR).
extern const std::array<TColor, kUnitColourCount> kUnitColourValues;

// The variables: zero before the start, the values above after it.
const std::array<TColor, kUnitColourCount>& UnitColours();

void UnitColoursStart();
